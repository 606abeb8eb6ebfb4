// libvorn as corvel loads and drives it, through the corvel test host: over
// its control socket, with its event file, against the record peer.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "EventFile.h"
#include "TestSupport.h"
#include "Torvin/LocalSocket.h"

namespace {

bool HasLine(const std::string& path, const std::string& text) {
    // Rereads the event file on every call, so it can be polled inside WaitUntil.
    return !testsupport::EventFile(path).LinesWith(text).empty();
}

// 32 consecutive bytes starting at base, e.g. base 1 gives 0102...20 in hex; both sides get the
// same bases, so the peer and vorn_crypto_new use the same keys.
std::string KeyHex(int base) {
    std::string bytes;
    for (int i = 0; i < 32; ++i) {
        bytes += static_cast<char>(base + i);
    }
    return testsupport::HexText(bytes);
}

using testsupport::HexText;

// Byte i is (i * 31 + seed) % 251, e.g. seed 3 gives 3, 34, 65, ...; being deterministic, the
// expected plaintext can be rebuilt without reading the peer's copy.
std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + seed) % 251);
    }
    return bytes;
}

class CorvelHostTest : public ::testing::Test {
protected:
    void StartHost(bool withQiro = true) {
        control_ = root_.path() + "/corvel.sock";
        events_ = root_.path() + "/events.jsonl";
        std::vector<std::string> argv = {CORVEL_HOST, "--control", control_,    "--events",
                                         events_,     "--vorn",    VORN_LIBRARY};
        // Without --qiro the host loads one library fewer, which only RecordedStreamsReadInPieces
        // relies on.
        if (withQiro) {
            argv.push_back("--qiro");
            argv.push_back(QIRO_LIBRARY);
        }
        ASSERT_TRUE(host_.Start(argv));
        ASSERT_TRUE(testsupport::EventFile(events_).WaitFor("ready", 1, 60000))
            << testsupport::ReadFile(events_);
        connection_ = torvin::LocalConnection::Connect(control_);
        ASSERT_TRUE(connection_.IsOpen());
    }
    void TearDown() override {
        if (connection_.IsOpen()) {
            Call("{\"call\":\"quit\"}");
            connection_.Close();
            EXPECT_EQ(host_.WaitExit(60000), 0);
        }
    }
    // A failed send or read yields {"error":"no reply"} instead of a reply; parse errors are not
    // checked here, so callers see whatever document was parsed.
    rapidjson::Document Call(const std::string& command) {
        rapidjson::Document reply;
        std::string text;
        if (!connection_.SendAll(command) ||
            connection_.ReadJson(text) != torvin::SocketStatus::kOk) {
            reply.Parse("{\"error\":\"no reply\"}");
            return reply;
        }
        reply.Parse(text.c_str());
        return reply;
    }
    int64_t Result(const std::string& command) {
        rapidjson::Document reply = Call(command);
        EXPECT_TRUE(reply.IsObject() && reply.HasMember("result")) << command;
        // -999 stands for a missing result and fails every check made on it here.
        return reply.IsObject() && reply.HasMember("result") ? reply["result"].GetInt64() : -999;
    }

    testsupport::TempRoot root_;
    std::string control_;
    std::string events_;
    testsupport::ChildProcess host_;
    torvin::LocalConnection connection_;
};

TEST_F(CorvelHostTest, LibvornLoadsAloneAndBringsNoLibraryOfItsOwn) {
    const std::string out = root_.path() + "/probe.jsonl";
    testsupport::ChildProcess probe;
    // The probe is its own process, so libvorn is loaded where nothing else of the suite is;
    // vorn_tcp_connect is asked for only to confirm it does not resolve.
    ASSERT_TRUE(probe.Start({CORVEL_LOAD_PROBE, out, VORN_LIBRARY, "vorn_transport_init",
                             "vorn_transport_connect", "vorn_crypto_new", "vorn_crypto_read",
                             "get_algorithm_name", "vorn_tcp_connect"}));
    ASSERT_EQ(probe.WaitExit(60000), 0) << testsupport::ReadFile(out);
    const std::string all = testsupport::ReadFile(out);
    EXPECT_NE(all.find("\"loaded\",\"ok\":true"), std::string::npos);
    for (const char* name : {"vorn_transport_init", "vorn_transport_connect", "vorn_crypto_new",
                             "vorn_crypto_read", "get_algorithm_name"}) {
        EXPECT_NE(all.find(std::string("\"") + name + "\",\"found\":true"), std::string::npos)
            << name;
    }
    // Internals stay inside the library.
    EXPECT_NE(all.find("\"vorn_tcp_connect\",\"found\":false"), std::string::npos);
    // What libvorn uses of libcrypto, SRT, zlib, LZO and libtorvin is the
    // host's: loading it alone brings none of them into the process.
    EXPECT_NE(all.find("\"object\",\"name\":\"/"), std::string::npos);
    // Only lines tagged "object", listed after the load, are checked; "libz.so" is matched with
    // its suffix so names that merely start with "libz" don't count.
    for (const std::string& line : testsupport::EventFile(out).LinesWith("\"object\"")) {
        for (const char* library : {"libcrypto", "libsrt", "libz.so", "liblzo2", "libtorvin"}) {
            EXPECT_EQ(line.find(library), std::string::npos) << line;
        }
    }
}

TEST_F(CorvelHostTest, LoadsInCorvelsOrderAndDrivesTheTransport) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    std::vector<std::string> loaded;
    // The "loaded" events are read in file order, and that order is compared exactly.
    for (const rapidjson::Document& event : testsupport::EventFile(events_).Events("loaded")) {
        EXPECT_TRUE(event["ok"].GetBool()) << event["library"].GetString();
        loaded.push_back(event["library"].GetString());
    }
    EXPECT_EQ(loaded, (std::vector<std::string>{"crypto", "srt", "z", "lzo2", "vorn", "qiro"}));
    EXPECT_FALSE(HasLine(events_, "\"missing\""));

    // The call itself returns 0; the rejection shows only in the event file, which may be written
    // after the reply, hence the wait.
    EXPECT_EQ(Result("{\"call\":\"vorn_transport_connect_pre\",\"link_mode\":5}"), 0);
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return HasLine(events_, "invalid link mode [5]"); }, 10000));

    testsupport::RefusingPort closed;
    int64_t handle = Result("{\"call\":\"vorn_transport_init\",\"ad\":{\"host\":\"127.0.0.1\"}}");
    ASSERT_GT(handle, 0);
    const std::string h = std::to_string(handle);
    // A connect to the refusing port must return -1 and log the failure line.
    EXPECT_EQ(Result("{\"call\":\"vorn_transport_connect\",\"handle\":" + h +
                     ",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(closed.port()) + "}"),
              -1);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return HasLine(events_, "connect to host failed, may be timeout or others"); },
        10000));
    // Mode 0 after a failed connect, against 1 after the live connect in the next test.
    EXPECT_EQ(Result("{\"call\":\"vorn_transport_get_current_mode\",\"handle\":" + h + "}"), 0);
    Result("{\"call\":\"vorn_transport_deinit\",\"handle\":" + h + "}");
    rapidjson::Document name = Call("{\"call\":\"get_algorithm_name\",\"method\":4}");
    EXPECT_STREQ(name["name"].GetString(), "aes-256-cbc");
}

TEST_F(CorvelHostTest, RecordsCrossALiveLinkToTheRecordPeer) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    const std::string portFile = root_.path() + "/peer.port";
    testsupport::ChildProcess peer;
    peer.Start({"python3", VORN_RECORD_PEER, "serve", "--method", "4", "--key-a", KeyHex(1),
                "--key-b", KeyHex(77), "--port-file", portFile});
    // The peer writes its port to the file; the file's text is spliced unquoted into the JSON as a
    // number.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return access(portFile.c_str(), F_OK) == 0; }, 30000));
    const std::string port = testsupport::ReadFile(portFile);

    int64_t transport = Result("{\"call\":\"vorn_transport_init\"}");
    const std::string t = std::to_string(transport);
    int64_t fd = Result("{\"call\":\"vorn_transport_connect\",\"handle\":" + t +
                        ",\"link_mode\":0,\"connect_timeout\":10000,\"host\":\"127.0.0.1\","
                        "\"port\":" +
                        port + "}");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Result("{\"call\":\"vorn_transport_get_current_mode\",\"handle\":" + t + "}"), 1);
    EXPECT_EQ(Result("{\"call\":\"vorn_transport_set_blocking\",\"fd\":" + std::to_string(fd) +
                     ",\"flag\":0}"),
              0);
    EXPECT_TRUE(HasLine(events_, "transport connect to kzo success."));

    // Same method and key bases as the peer, so both ends agree on the records.
    int64_t records = Result("{\"call\":\"vorn_crypto_new\",\"method\":4,\"key_a\":\"" + KeyHex(1) +
                             "\",\"key_b\":\"" + KeyHex(77) + "\",\"transport\":" + t + "}");
    ASSERT_GT(records, 0);
    const std::string r = std::to_string(records);
    const std::string plain = Pattern(20, 3);
    EXPECT_EQ(Result("{\"call\":\"vorn_crypto_write\",\"handle\":" + r + ",\"data_hex\":\"" +
                     HexText(plain) + "\"}"),
              20);
    // The peer's reply is the SHA-256 of the 20 bytes followed by the bytes themselves, 52 bytes
    // in all.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
    const std::string expected =
        HexText(std::string(reinterpret_cast<char*>(digest), sizeof(digest)) + plain);
    rapidjson::Document reply =
        Call("{\"call\":\"vorn_crypto_read\",\"handle\":" + r + ",\"wait_ms\":30000}");
    ASSERT_TRUE(reply.HasMember("data_hex"));
    EXPECT_EQ(std::string(reply["data_hex"].GetString()), expected);
    Result("{\"call\":\"vorn_crypto_destroy\",\"handle\":" + r + "}");
    Result("{\"call\":\"vorn_transport_deinit\",\"handle\":" + t + "}");
    // The peer exits 0 only after the transport is deinitialized.
    EXPECT_EQ(peer.WaitExit(60000), 0);
}

TEST_F(CorvelHostTest, RecordedStreamsReadInPieces) {
    ASSERT_NO_FATAL_FAILURE(StartHost(false));
    const std::string file = root_.path() + "/records";
    // Each of methods 1 to 5 rewrites the same file with a 25-byte and a 1000-byte record.
    for (int method = 1; method <= 5; ++method) {
        testsupport::ChildProcess make;
        make.Start({"python3", VORN_RECORD_PEER, "make", "--method", std::to_string(method),
                    "--key-a", KeyHex(5), "--key-b", KeyHex(9), "--out", file, "--lengths",
                    "25,1000"});
        ASSERT_EQ(make.WaitExit(60000), 0);
        int64_t records =
            Result("{\"call\":\"vorn_crypto_new\",\"method\":" + std::to_string(method) +
                   ",\"key_a\":\"" + KeyHex(5) + "\",\"key_b\":\"" + KeyHex(9) + "\",\"file\":\"" +
                   file + "\",\"piece\":7}");
        ASSERT_GT(records, 0);
        const std::string r = std::to_string(records);
        std::string got;
        // Three reads of at most 10 bytes give 10 + 10 + 5 bytes, so a read stops at the end of
        // the 25-byte record and the result is exactly Pattern(25, 0).
        for (int i = 0; i < 3; ++i) {
            rapidjson::Document reply = Call("{\"call\":\"vorn_crypto_read\",\"handle\":" + r +
                                             ",\"length\":10,\"wait_ms\":10000}");
            got += reply["data_hex"].GetString();
        }
        EXPECT_EQ(got, HexText(Pattern(25, 0))) << method;
        // Asking for 2000 bytes returns only the 1000-byte second record, seeded 1.
        rapidjson::Document reply = Call("{\"call\":\"vorn_crypto_read\",\"handle\":" + r +
                                         ",\"length\":2000,\"wait_ms\":10000}");
        EXPECT_EQ(std::string(reply["data_hex"].GetString()), HexText(Pattern(1000, 1))) << method;
        Result("{\"call\":\"vorn_crypto_destroy\",\"handle\":" + r + "}");
    }
}

}  // namespace
