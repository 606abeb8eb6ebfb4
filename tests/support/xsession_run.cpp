// Runs one command inside the tests' X harness, for scripts:
//   xsession_run [--bare] [--size WxH] [--log FILE] -- COMMAND [ARGS...]
// starts Xvfb (with openbox and picom unless --bare), runs the command with
// DISPLAY set, ends them all and exits with the command's exit code (125
// when the X session could not start). With --log, what the X server, the
// window manager and the compositor write goes to the end of FILE rather
// than beside the command's own output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "XSession.h"

int main(int argc, char** argv) {
    testsupport::XSession::Options options;
    const char* log = nullptr;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        if (std::strcmp(argv[i], "--bare") == 0) {
            options.windowManager = false;
            options.compositor = false;
        } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            log = argv[++i];
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2) {
                std::fprintf(stderr, "xsession_run: bad size %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: xsession_run [--bare] [--size WxH] [--log FILE] -- COMMAND...\n");
            return 2;
        }
    }
    std::vector<std::string> command(argv + (i < argc ? i + 1 : argc), argv + argc);
    if (command.empty()) {
        std::fprintf(stderr,
                     "usage: xsession_run [--bare] [--size WxH] [--log FILE] -- COMMAND...\n");
        return 2;
    }
    // The X session's programs inherit standard output and error as they are
    // while they start (openbox writes its messages to the first); the
    // command gets the original ones back.
    int saved[2] = {-1, -1};
    if (log != nullptr) {
        int file = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        saved[0] = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        saved[1] = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (file < 0 || saved[0] < 0 || saved[1] < 0 || dup2(file, STDOUT_FILENO) < 0 ||
            dup2(file, STDERR_FILENO) < 0) {
            int error = errno;
            if (saved[1] >= 0) {
                dup2(saved[1], STDERR_FILENO);
            }
            std::fprintf(stderr, "xsession_run: cannot write to %s: %s\n", log,
                         std::strerror(error));
            return 2;
        }
        close(file);
    }
    testsupport::XSession x;
    bool started = x.Start(options);
    if (log != nullptr) {
        std::fflush(stdout);
        dup2(saved[0], STDOUT_FILENO);
        dup2(saved[1], STDERR_FILENO);
        close(saved[0]);
        close(saved[1]);
    }
    if (!started) {
        std::fprintf(stderr, "xsession_run: the X session did not start%s%s\n",
                     log != nullptr ? "; see " : "", log != nullptr ? log : "");
        return 125;
    }
    command.insert(command.begin(), {"env", "DISPLAY=" + x.display()});
    torvin::CommandResult result = torvin::SystemCommandRunner().Run(command, false);
    return result.exitCode < 0 ? 1 : result.exitCode;
}
