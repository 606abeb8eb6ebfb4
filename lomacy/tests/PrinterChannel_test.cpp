// The printer channel on a real RDP connection to the test server, printing
// to an unprivileged cupsd: each finished job reaches the default queue once
// with its copies; jobs with absurd copy counts, oversized files, a wrong
// end state or no beginning are dropped and the channel goes on; with no
// printer at all fennig is asked for its bubble.
#include <dirent.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CupsTestServer.h"
#include "RdpTestClient.h"
#include "TestSupport.h"
#include "WLogCapture.h"
#include "lomacy/ClientContext.h"
#include "xf_client.h"
#include "xf_printer.h"
#include "xf_shell_channel.h"
#include "xf_shell_msg.h"
#include "xf_requests.h"

namespace {

using lomacytest::CupsTestServer;
using lomacytest::RdpPeerProcess;
using lomacytest::RdpTestClient;

// Loads only the printer channel and is passed as options.loadChannels, so the connection brings
// up no other channel; the loader's zero result counts as success.
bool LoadPrinterChannel(rdpContext* context) {
    return freerdp_channels_client_load_ex(context->channels, context->settings,
                                           MvPrS2C_VirtualChannelEntryEx, nullptr) == 0;
}

// Builds the script line that starts a job. Only the last field varies, and it is masked to its
// low 16 bits: Begin(-1) sends u16:65535 and Begin(5000) sends u16:5000, and the test expects both
// to be refused.
std::string Begin(int copies) {
    return "send MvPrS2C 0x83 0 u32:7 u16:0 u16:0 u32:100 u16:0 u16:0 u16:0 u16:0 u16:0 u16:" +
           std::to_string(copies & 0xFFFF) + "\n";
}

// Sends the text as hex, so any bytes survive the script line; the text's length is what counts
// against the job-size bound.
std::string Data(const std::string& text) {
    return "send MvPrS2C 0x84 0 hex:" + testsupport::HexText(text) + "\n";
}

// The tests treat state 5 as finished; any other value, such as the 4 given to one job below, gets
// the job dropped.
std::string End(int state) {
    return "send MvPrS2C 0x85 0 u32:0 u32:" + std::to_string(state) + "\n";
}

// Builds a whole job as three script lines in order; Begin, Data and End are also used alone to
// build broken sequences.
std::string Job(int copies, const std::string& text, int state = 5) {
    return Begin(copies) + Data(text) + End(state);
}

size_t FilesIn(const std::string& dir) {
    size_t count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            // Entries whose names start with a dot are skipped, which leaves out "." and "..", so
            // an empty folder counts 0; a folder that cannot be opened also counts 0.
            count += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(d);
    }
    return count;
}

class PrinterChannelTest : public ::testing::Test {
protected:
    PrinterChannelTest() {
        // Saves TMPDIR so the destructor can put it back, and records separately whether it was
        // set at all, because an empty value and no value are restored differently.
        const char* tmp = getenv("TMPDIR");
        hadTmp_ = tmp != nullptr;
        oldTmp_ = tmp != nullptr ? tmp : "";
        // The job files are made here, so that their removal can be seen.
        tmp_ = root_.MakeDir("/jobs");
        setenv("TMPDIR", tmp_.c_str(), 1);
        const std::string fennig = xf_fennig_socket_path();
        // The socket path must lie under root_. The part after root_'s path, up to the last slash,
        // is its folder: with root /t/r and socket /t/r/run/s this gives "/run", which is created
        // so the listener can bind there.
        root_.MakeDir(fennig.substr(root_.path().size(), fennig.rfind('/') - root_.path().size()));
        // The listener records every message the client sends to fennig's socket.
        fennig_.reset(new testsupport::RecordingListener(fennig));
    }
    ~PrinterChannelTest() override {
        // Disconnects first, while the test's size bound and TMPDIR still hold, then puts both
        // back so later tests see the default bound and the caller's environment.
        client_.Disconnect();
        xf_printer_set_max_job_bytes(kDefaultMaxPrintJobBytes);
        if (hadTmp_) {
            setenv("TMPDIR", oldTmp_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    void Connect(const std::string& script) {
        // Starts the test server in its own folder with the script, then connects on its port with
        // an empty channel list, so only LoadPrinterChannel adds a channel.
        ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"), script));
        RdpTestClient::Options options;
        options.port = peer_.port();
        options.channels = {};
        options.loadChannels = LoadPrinterChannel;
        ASSERT_TRUE(client_.Connect(options));
    }

    testsupport::TempRoot root_;
    std::string tmp_, oldTmp_;
    bool hadTmp_ = false;
    std::unique_ptr<testsupport::RecordingListener> fennig_;
    CupsTestServer cups_;
    RdpPeerProcess peer_;
    RdpTestClient client_;
};

TEST_F(PrinterChannelTest, FinishedJobsPrintWithTheirCopiesAndBadOnesAreDropped) {
    // Starts cupsd with a queue named office; the other test passes an empty name instead.
    ASSERT_TRUE(cups_.Start(root_.MakeDir("/cups"), "office"));
    // Under a 16-byte bound every job's text here fits except one job's two 10-byte chunks, whose
    // 20 bytes exceed it; the 18 bytes of "data without a job" belong to no job.
    xf_printer_set_max_job_bytes(16);
    // Only three of these sequences should print. For the Begin holding "partial" that is followed
    // by another Begin, the test expects only "last" to reach the queue.
    Connect(Job(3, "first job") +                                          // printed three times
            Job(1, "second") +                                             // no copies option
            Job(-1, "negative copies") +                                   // refused
            Job(5000, "too many copies") +                                 // refused
            Job(2, "not finished", 4) +                                    // wrong end state
            Data("data without a job") + End(5) +                          // nothing open
            Begin(2) + Data("0123456789") + Data("0123456789") + End(5) +  // over the bound
            Begin(2) + Data("partial") + Job(2, "last"));
    // Waits until at least three jobs reach the queue, giving up after a bound of 30000.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return cups_.Jobs().size() >= 3; }, 30000));
    // Disconnecting before the queue is read ends the session, so the exact count of three also
    // shows that no later job arrived.
    client_.Disconnect();
    const std::vector<CupsTestServer::Job> jobs = cups_.Jobs();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].copies, 3);
    EXPECT_EQ(jobs[1].copies, 1);
    EXPECT_EQ(jobs[2].copies, 2);
    EXPECT_EQ(cups_.Document(jobs[0].id), "first job");
    EXPECT_EQ(cups_.Document(jobs[1].id), "second");
    EXPECT_EQ(cups_.Document(jobs[2].id), "last");
    // No job file is left behind, printed or not.
    EXPECT_EQ(FilesIn(tmp_), 0u);
    // With a printer present, nothing is sent to fennig's socket.
    EXPECT_TRUE(fennig_->Messages().empty());
}

TEST_F(PrinterChannelTest, WithoutAPrinterFennigShowsItsBubbleAndNothingPrints) {
    // With an empty queue name, cupsd has no printer.
    ASSERT_TRUE(cups_.Start(root_.MakeDir("/cups"), ""));
    Connect(Job(1, "nowhere to go"));
    // Waits for the first message on fennig's socket. It is matched as text, so only the method
    // name and msg_type 1 are checked, not the whole JSON.
    ASSERT_TRUE(fennig_->WaitFor(1, 30000));
    const std::string bubble = fennig_->Messages()[0];
    EXPECT_NE(bubble.find("\"method\":\"vdi_send_bubble_msg\""), std::string::npos) << bubble;
    EXPECT_NE(bubble.find("\"msg_type\":1"), std::string::npos) << bubble;
    client_.Disconnect();
    // After the disconnect the queue is still empty, and the job file was removed all the same.
    EXPECT_TRUE(cups_.Jobs().empty());
    EXPECT_EQ(FilesIn(tmp_), 0u);
}

}  // namespace

namespace {

// The shell channel's printer messages, answered through a recording writer.
std::vector<std::vector<BYTE>> g_answers;

// The writer's own context is ignored, so answers go to g_answers, which each fixture clears. The
// header is copied with memcpy because the byte buffer need not be aligned, and the kept copy
// spans the header plus header.length body bytes; 0 is returned as success.
UINT RecordAnswer(ShellWriteContext*, BYTE* message) {
    CMSG_HEADER header;
    memcpy(&header, message, sizeof header);
    g_answers.emplace_back(message, message + kShellHeaderSize + header.length);
    return 0;
}

struct Answer {
    UINT16 type;
    UINT32 hwnd;
    std::vector<UINT16> body;
};

// Reads the body as 16-bit words. header.length / 2 rounds down, so an odd last byte is dropped,
// and the copy is skipped when there are no words, since body.data() may then be null.
Answer Decode(const std::vector<BYTE>& message) {
    CMSG_HEADER header;
    memcpy(&header, message.data(), sizeof header);
    std::vector<UINT16> body(header.length / 2);
    if (!body.empty()) {
        memcpy(body.data(), message.data() + kShellHeaderSize, body.size() * 2);
    }
    return Answer{header.type, header.hwnd, body};
}

class PrinterShellMessages : public ::testing::Test {
protected:
    // Each test starts with no recorded answers and with the recording writer linked as the
    // context's shell writer.
    PrinterShellMessages() {
        g_answers.clear();
        write_.send = RecordAnswer;
        xfc_->shellWrite = &write_;
    }

    // Builds a header sized for the body and appends the body; an empty body gives a bare header.
    std::vector<BYTE> Message(UINT16 type, UINT32 hwnd, const std::vector<BYTE>& body) {
        std::vector<BYTE> m(kShellHeaderSize);
        CMSG_MakeHeader(m.data(), type, hwnd, static_cast<UINT32>(body.size()));
        m.insert(m.end(), body.begin(), body.end());
        return m;
    }

    testsupport::ScopedRunner runner_;
    ShellWriteContext write_{};
    testsupport::LomacyClientContext client_;
    xf_context* xfc_ = client_.get();
};

TEST_F(PrinterShellMessages, TheSettingsProgramStartsWithoutAShellAndFixedPageOptionsAnswer) {
    struct Case {
        int osType;
        pid_t spawned;
        std::vector<std::string> argv;  // empty: nothing started
        UINT16 flag;
        int result;
    };
    const Case cases[] = {
        {1, 4242, {"/usr/bin/dde-printer"}, 1, 0},
        {2, 4243, {"/usr/bin/system-config-printer"}, 1, 0},
        {2, -1, {"/usr/bin/system-config-printer"}, 0, -1},
        {0, 4244, {}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osType);
        g_answers.clear();
        // The runner keeps its calls across iterations, so only the calls made after this point
        // are counted.
        const size_t callsBefore = runner_->Calls().size();
        // Each spawn returns this case's pid; -1 stands for a failed start, which turns the
        // answer's flag to 0 and the result to -1.
        runner_->onSpawn = [&](const std::vector<std::string>&) { return c.spawned; };
        xfc_->osType = c.osType;
        std::vector<BYTE> request = Message(CMT_PRINT_SETOPTION, 0x55, {});
        // The request goes through the dispatcher and then straight to the handler, so each case
        // is handled twice: two spawns when a program is chosen, and two answers in every case,
        // even for osType 0, where nothing starts.
        EXPECT_TRUE(xf_printer_shell_message(xfc_, request.data(), request.size()));
        EXPECT_EQ(handle_print_setoption(xfc_, 0x55), c.result);
        const auto calls = runner_->Calls();
        ASSERT_EQ(calls.size() - callsBefore, c.argv.empty() ? 0u : 2u);
        if (!c.argv.empty()) {
            EXPECT_EQ(calls.back().argv, c.argv);
            EXPECT_TRUE(calls.back().spawn);
        }
        ASSERT_EQ(g_answers.size(), 2u);
        for (const auto& message : g_answers) {
            const Answer a = Decode(message);
            EXPECT_EQ(a.type, CMT_PRINT_PAGEOPTION);
            EXPECT_EQ(a.hwnd, 0x55u);
            // Only the first word, the flag, differs between cases.
            EXPECT_EQ(a.body, (std::vector<UINT16>{c.flag, 1, 9, 2970, 2100, 1}));
        }
    }
}

TEST_F(PrinterShellMessages, ANewJobIsAcknowledgedWithItsIdAndShortBodiesAreRefused) {
    // The 54-byte body holds the job id in its first four bytes and the name from byte 48 on.
    std::vector<BYTE> body(48 + 6, 0);
    const UINT32 id = 77;
    memcpy(body.data(), &id, 4);
    memcpy(body.data() + 48, "report", 6);  // no terminator: the body ends the name
    std::vector<BYTE> message = Message(CMT_PRINT_JOB_ADD, 0, body);
    EXPECT_TRUE(xf_printer_shell_message(xfc_, message.data(), message.size()));
    ASSERT_EQ(g_answers.size(), 1u);
    const Answer a = Decode(g_answers[0]);
    // The acknowledgement carries the job id in the header's hwnd field and has no body.
    EXPECT_EQ(a.type, CMT_NEW_PRINTJOB_RECIEVED);
    EXPECT_EQ(a.hwnd, 77u);
    EXPECT_TRUE(a.body.empty());

    // A two-byte body and a null context are both refused without an answer, so the count stays at
    // one.
    EXPECT_EQ(handle_print_job_add(xfc_, body.data(), 2), -1);
    EXPECT_EQ(handle_print_job_add(nullptr, body.data(), 54), -1);
    EXPECT_EQ(g_answers.size(), 1u);
    // Without the shell writer there is nobody to answer.
    xfc_->shellWrite = nullptr;
    EXPECT_EQ(handle_print_job_add(xfc_, body.data(), 54), -1);
    EXPECT_EQ(handle_print_setoption(xfc_, 1), -1);
    // Other messages are not the printer's.
    std::vector<BYTE> other = Message(CMT_APPWINDOW_SET_TITLE, 0, std::vector<BYTE>(12, 0));
    // For a type the printer does not handle, the dispatcher returns false.
    EXPECT_FALSE(xf_printer_shell_message(xfc_, other.data(), other.size()));
}

TEST_F(PrinterShellMessages, AJobsStateChangeIsNotedAndNeedsNoAnswer) {
    lomacytest::WLogCapture log;
    // Three 32-bit values: job id 77, state 3 and a third value, 9, which the log check does not
    // look for.
    std::vector<BYTE> body(12, 0);
    const UINT32 values[] = {77, 3, 9};
    memcpy(body.data(), values, sizeof values);
    std::vector<BYTE> message = Message(CMT_PRINT_JOB_STATECHANGE, 0, body);
    EXPECT_TRUE(xf_printer_shell_message(xfc_, message.data(), message.size()));
    EXPECT_TRUE(log.Contains("Print job id=77 state=3"));
    EXPECT_TRUE(g_answers.empty());

    std::vector<BYTE> shortOne = Message(CMT_PRINT_JOB_STATECHANGE, 0, std::vector<BYTE>(4, 0));
    // A body shorter than 12 bytes is still claimed, returning true, but it is logged as refused
    // rather than as an unknown type.
    EXPECT_TRUE(xf_printer_shell_message(xfc_, shortOne.data(), shortOne.size()));
    EXPECT_TRUE(log.Contains("print job state change of 4 bytes refused"));
    EXPECT_FALSE(log.Contains("unknow message type"));
}

}  // namespace
