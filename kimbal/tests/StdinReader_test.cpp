// The reader of the bar's standard input: lines in order with their line ends
// taken off, the end of input stopping it once, and a stop while it waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "StdinReader.h"
#include "TestSupport.h"

namespace {

// Lines gathers what the reader hands over. The line callback can run on another thread while the
// test thread reads, so lines is guarded by mutex and ends is atomic.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<int> ends{0};
    // The returned callback captures this, so the Lines object must outlive the reader holding it.
    // Each test declares got before reader, so the reader is destroyed first.
    kimbal::StdinReader::LineCallback add() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }
};

// The whole text must go out in one write call. The ASSERT only returns from this helper, not from
// the calling test.
void Write(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(StdinReader, LinesInOrderUntilTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Lines got;
    kimbal::StdinReader reader(fds[0], got.add(), [&] { ++got.ends; });
    ASSERT_TRUE(reader.Start());
    // A line may be split over several writes and may end in "\r\n": both ends come off, "\n\n"
    // yields an empty line, and a last line without an end is still delivered when input ends.
    Write(fds[1], "{\"signal\": \"connection2svr_break\"}\r\n{\"signal\"");
    Write(fds[1], ": \"can_start_ping\"}\n\n");
    Write(fds[1], "last without line end");
    close(fds[1]);
    // Waiting on ends rather than on the line count means every line, including the unterminated
    // last one, has arrived before the check.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return got.ends.load() == 1; }, 20000));
    reader.Stop();
    EXPECT_EQ(got.lines, (std::vector<std::string>{"{\"signal\": \"connection2svr_break\"}",
                                                   "{\"signal\": \"can_start_ping\"}", "",
                                                   "last without line end"}));
    EXPECT_EQ(got.ends.load(), 1) << "the end of input is reported once, then nothing is read";
    close(fds[0]);
}

TEST(StdinReader, StopWhileWaitingForInput) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Lines got;
    kimbal::StdinReader reader(fds[0], got.add(), [&] { ++got.ends; });
    ASSERT_TRUE(reader.Start());
    Write(fds[1], "one\n");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return got.count() == 1; }, 20000));
    reader.Stop();  // returns although the writer is still open
    // Stopping is not the end of input, so the end callback never runs here.
    EXPECT_EQ(got.ends.load(), 0);
    close(fds[1]);
    close(fds[0]);
}

TEST(StdinReader, OverlongLineIsCutNotHeld) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Lines got;
    kimbal::StdinReader reader(fds[0], got.add(), [&] { ++got.ends; });
    ASSERT_TRUE(reader.Start());
    std::string big(kimbal::StdinReader::kMaxLine + 10, 'x');
    // Writing a line longer than kMaxLine can block until the reader drains the pipe, so the write
    // runs on its own thread.
    std::thread writer([&] {
        Write(fds[1], big + "\n");
        close(fds[1]);
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return got.ends.load() == 1; }, 20000));
    writer.join();
    reader.Stop();
    // A line of kMaxLine + 10 bytes arrives as two lines: the first kMaxLine bytes, then the
    // remaining 10 once the line end is reached.
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0].size(), kimbal::StdinReader::kMaxLine);
    EXPECT_EQ(got.lines[1], std::string(10, 'x'));
    close(fds[0]);
}

}  // namespace
