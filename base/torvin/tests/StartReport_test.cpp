// Why a child program could not start, told to the program that started it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/StartReport.h"

namespace {

// Runs a shell line as a child with a report; what the report holds after
// the child's end.
std::string ReportOf(const std::string& line) {
    torvin::ChildStartReport report;
    torvin::SpawnOptions options;
    EXPECT_TRUE(report.Prepare(options));
    pid_t pid = torvin::SystemCommandRunner().Spawn({"sh", "-c", line}, options);
    report.Spawned();
    int status = 0;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return report.Take();
}

}  // namespace

TEST(StartReport, TheParentReadsTheChildsOneLineOfReason) {
    const std::string into = std::string(" > /proc/self/fd/$") + torvin::kStartReportEnv;
    const struct {
        const char* name;
        std::string line;
        std::string report;
    } cases[] = {
        {"a reason", "printf 'name taken\\n'" + into + "; exit 1", "name taken"},
        {"only the first line", "printf 'first\\nsecond\\n'" + into, "first"},
        {"nothing said", "exit 0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReportOf(c.line), c.report);
    }
}

// The child's side: the descriptor is taken once, kept from the programs
// the child starts, and written once; anything at the number that is not
// the writing end of a pipe is left alone.
TEST(StartReport, TheChildWritesOneLineIntoThePipeItWasHandedOnly) {
    testsupport::TempRoot root;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    setenv(torvin::kStartReportEnv, std::to_string(fds[1]).c_str(), 1);
    torvin::TakeStartReport();
    EXPECT_EQ(getenv(torvin::kStartReportEnv), nullptr);
    EXPECT_NE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
    torvin::ReportStartFailure("socket taken\nby someone");
    torvin::ReportStartFailure("said twice");  // the first report is the one
    char buffer[128];
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "socket taken by someone\n");
    close(fds[0]);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);  // closed after its one report

    const std::string file = root.WriteFile("/not-a-pipe", "");
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::string& value : {std::to_string(fd), std::string("2x"), std::string("1")}) {
        SCOPED_TRACE(value);
        setenv(torvin::kStartReportEnv, value.c_str(), 1);
        torvin::TakeStartReport();
        torvin::ReportStartFailure("never written");
    }
    close(fd);
    EXPECT_EQ(testsupport::ReadFile(file), "");
}
