// A camera redirected end to end: the corvel test host loads libvistrel (and
// libjpeg-turbo before it), sets the camera policy and creates a device on
// the played camera whose channel leads to the camera service peer; the peer
// maps the camera, asks for the stream and checks every frame, and the
// frames it saved are read back with djpeg and ffprobe.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "EventFile.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LocalSocket.h"

namespace {

// Upper bound in milliseconds for the host's "ready" event and for the host's exit after quit.
constexpr int kWaitMs = 60000;

// One parametrized case: name picks both the gtest name and which check runs on the saved frames,
// frames goes to the peer as --frames and bounds the timing check, and perf turns on camera_debug,
// adds --perf and decides whether type-120 messages must appear.
struct CameraCase {
    const char* name;
    std::string policy;             // the policy command's fields
    std::vector<std::string> peer;  // the peer's arguments
    int frames;
    bool perf;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const CameraCase& c, std::ostream* os) {
    *os << c.name;
}

class CameraThroughHost : public ::testing::TestWithParam<CameraCase> {
protected:
    void SetUp() override {
        control_ = root_.path() + "/corvel.sock";
        events_ = root_.path() + "/events.jsonl";
        frames_ = root_.path() + "/frames";
        // The frames directory must exist before the peer is told to save into it.
        root_.MakeDir("/frames");
        ASSERT_TRUE(host_.Start({CORVEL_HOST, "--control", control_, "--events", events_, "--vorn",
                                 VORN_LIBRARY, "--vistrel", VISTREL_LIBRARY}));
        // The control socket is connected only after one "ready" event; on timeout the whole event
        // file is shown.
        ASSERT_TRUE(testsupport::EventFile(events_).WaitFor("ready", 1, kWaitMs))
            << testsupport::ReadFile(events_);
        connection_ = torvin::LocalConnection::Connect(control_);
        ASSERT_TRUE(connection_.IsOpen());
    }
    void TearDown() override {
        // The connection is open only if SetUp got that far, so quit and the exit-code check are
        // skipped for a host that never became ready.
        if (connection_.IsOpen()) {
            Result("{\"call\":\"quit\"}");
            connection_.Close();
            EXPECT_EQ(host_.WaitExit(kWaitMs), 0);
        }
    }
    // Sends one command and reads one JSON reply; any send, read or parse failure, or a reply
    // without "result", records a nonfatal failure and returns -999, which every comparison here
    // (== 0, > 0) rejects.
    int64_t Result(const std::string& command) {
        std::string text;
        rapidjson::Document reply;
        if (!connection_.SendAll(command) ||
            connection_.ReadJson(text) != torvin::SocketStatus::kOk ||
            reply.Parse(text.c_str()).HasParseError() || !reply.IsObject() ||
            !reply.HasMember("result")) {
            ADD_FAILURE() << command << " -> " << text;
            return -999;
        }
        return reply["result"].GetInt64();
    }
    std::string Frame(int n) const {
        char name[32];
        // Three zero-padded digits, e.g. n = 7 gives frames_ + "/frame-007.bin".
        snprintf(name, sizeof(name), "/frame-%03d.bin", n);
        return frames_ + name;
    }
    // The times (monotonic ms) at which the device wrote messages of a type.
    std::vector<uint64_t> WriteTimes(uint32_t type) const {
        std::vector<uint64_t> times;
        // Rereads the whole event file on each call; records without a numeric "type" are skipped,
        // and matching ones are expected to carry "at_ms".
        for (const rapidjson::Document& event : testsupport::EventFile(events_).Records()) {
            if (event.HasMember("type") && event["type"].IsUint() &&
                event["type"].GetUint() == type) {
                times.push_back(event["at_ms"].GetUint64());
            }
        }
        return times;
    }

    testsupport::TempRoot root_;
    std::string control_;
    std::string events_;
    std::string frames_;
    testsupport::ChildProcess host_;
    torvin::LocalConnection connection_;
};

TEST_P(CameraThroughHost, ThePeerReceivesTheFormatOfThePolicy) {
    const CameraCase& c = GetParam();
    // The case's policy fields are spliced into the object, e.g. Mjpeg sends
    // {"call":"camera_set_clnt_global_config","frame_format":1,"compress_format":4}.
    ASSERT_EQ(Result("{\"call\":\"camera_set_clnt_global_config\"," + c.policy + "}"), 0);
    if (c.perf) {
        ASSERT_EQ(Result("{\"call\":\"camera_debug\",\"on\":1}"), 0);
    }
    // Builds the peer's argv as a JSON array; CAMERA_PEER joins the adjacent literals at compile
    // time, and no argument is escaped, so none may hold a quote. Gray gives
    // ["python3","<peer>","--save","<frames>","--frames","5","--compress","2"].
    std::string peer = "[\"python3\",\"" CAMERA_PEER "\",\"--save\",\"" + frames_ +
                       "\",\"--frames\",\"" + std::to_string(c.frames) + "\"";
    for (const std::string& arg : c.peer) {
        peer += ",\"" + arg + "\"";
    }
    if (c.perf) {
        peer += ",\"--perf\"";
    }
    peer += "]";
    const int64_t device = Result(
        "{\"call\":\"camera_device_create\",\"configured\":1,\"format\":1,\"peer\":" + peer + "}");
    ASSERT_GT(device, 0) << testsupport::ReadFile(events_);
    // Waits for the peer's "stopped" line before destroying the device, whose result carries the
    // peer's verdict.
    EXPECT_EQ(Result("{\"call\":\"camera_wait_line\",\"handle\":" + std::to_string(device) +
                     ",\"line\":\"stopped\"}"),
              0);
    EXPECT_EQ(
        Result("{\"call\":\"camera_device_destroy\",\"handle\":" + std::to_string(device) + "}"), 0)
        << "the peer's verdict";

    const std::string name = c.name;
    torvin::SystemCommandRunner run;
    if (name == "Jpeg" || name == "Gray" || name == "Binarized") {
        // First and last frame are decoded; "P6" is colour and "P5" grayscale PNM, and compare(0,
        // 11, ...) checks the magic and the 160x120 size together.
        for (int n : {0, c.frames - 1}) {
            torvin::CommandResult pnm = run.Run({"djpeg", "-pnm", Frame(n)}, true);
            ASSERT_EQ(pnm.exitCode, 0) << Frame(n);
            EXPECT_EQ(pnm.output.compare(0, 11, name == "Jpeg" ? "P6\n160 120\n" : "P5\n160 120\n"),
                      0)
                << pnm.output.substr(0, 16);
        }
    } else if (name == "H264") {
        std::string stream;
        for (int n = 0; n < c.frames; ++n) {
            std::string picture = testsupport::ReadFile(Frame(n));
            ASSERT_GE(picture.size(), 28u);
            // The first 28 bytes of each saved frame are dropped before concatenating, so ffprobe
            // sees one stream and can count all c.frames pictures.
            stream += picture.substr(28);
        }
        std::ofstream(frames_ + "/camera.h264", std::ios::binary) << stream;
        torvin::CommandResult probe =
            run.Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                     "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                     "default=noprint_wrappers=1", frames_ + "/camera.h264"},
                    true);
        ASSERT_EQ(probe.exitCode, 0) << probe.output;
        EXPECT_NE(probe.output.find("codec_name=h264\nwidth=160\nheight=120\nnb_read_frames=" +
                                    std::to_string(c.frames)),
                  std::string::npos)
            << probe.output;
    } else if (name == "Raw") {
        // Two bytes per pixel: 160 * 120 * 2 = 38400.
        EXPECT_EQ(testsupport::ReadFile(Frame(0)).size(), 160u * 120 * 2);
    } else if (name == "Mjpeg") {
        std::string frame = testsupport::ReadFile(Frame(0));
        // 2000 is the --frame-bytes given in kMjpeg, and FF D8 is the JPEG start-of-image marker.
        ASSERT_EQ(frame.size(), 2000u);
        EXPECT_EQ(frame.compare(0, 2, "\xff\xd8"), 0);
    }
    // The played camera delivers far faster than 30 fps; the policy of 20
    // spaces the sent frames 50 ms apart on average.
    std::vector<uint64_t> sent = WriteTimes(107);
    ASSERT_GE(sent.size(), static_cast<size_t>(c.frames));
    // Measured from sent[1], and one interval short as slack: for Jpeg (26 frames) sent[25] -
    // sent[1] must be at least 23 * 50 = 1150 ms over 24 intervals.
    EXPECT_GE(sent[static_cast<size_t>(c.frames) - 1] - sent[1],
              static_cast<uint64_t>(c.frames - 3) * 50);
    EXPECT_EQ(WriteTimes(120).empty(), !c.perf);
}

const std::vector<std::string> kYuyv = {};
// The peer arguments for the Mjpeg case; the frame-bytes value is what the Mjpeg check expects as
// the saved size.
const std::vector<std::string> kMjpeg = {"--format",      "2",    "--frame",    "3",
                                         "--width",       "640",  "--height",   "480",
                                         "--frame-bytes", "2000", "--compress", "4"};

// The peer's --compress value matches the case's compress_format.
std::vector<std::string> Compress(const char* format) {
    return {"--compress", format};
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CameraThroughHost,
    ::testing::Values(CameraCase{"Jpeg", "\"compress_format\":1", Compress("1"), 26, true},
                      CameraCase{"Gray", "\"compress_format\":2", Compress("2"), 5, false},
                      CameraCase{"Binarized", "\"compress_format\":3", Compress("3"), 5, false},
                      CameraCase{"Raw", "\"compress_format\":0", Compress("0"), 5, false},
                      CameraCase{"Mjpeg", "\"frame_format\":1,\"compress_format\":4", kMjpeg, 5,
                                 false},
                      CameraCase{"H264", "\"compress_format\":5", Compress("5"), 8, false}),
    [](const ::testing::TestParamInfo<CameraCase>& info) { return std::string(info.param.name); });

}  // namespace
