// Runs one command inside the tests' X harness, for scripts:
//   xsession_run [--bare] [--size WxH] -- COMMAND [ARGS...]
// starts Xvfb (with openbox and picom unless --bare), runs the command with
// DISPLAY set, ends them all and exits with the command's exit code (125
// when the X session could not start).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "XSession.h"

int main(int argc, char** argv) {
    testsupport::XSession::Options options;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        if (std::strcmp(argv[i], "--bare") == 0) {
            options.windowManager = false;
            options.compositor = false;
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2) {
                std::fprintf(stderr, "xsession_run: bad size %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: xsession_run [--bare] [--size WxH] -- COMMAND...\n");
            return 2;
        }
    }
    std::vector<std::string> command(argv + (i < argc ? i + 1 : argc), argv + argc);
    if (command.empty()) {
        std::fprintf(stderr, "usage: xsession_run [--bare] [--size WxH] -- COMMAND...\n");
        return 2;
    }
    testsupport::XSession x;
    if (!x.Start(options)) {
        std::fprintf(stderr, "xsession_run: the X session did not start\n");
        return 125;
    }
    command.insert(command.begin(), {"env", "DISPLAY=" + x.display()});
    torvin::CommandResult result = torvin::SystemCommandRunner().Run(command, false);
    return result.exitCode < 0 ? 1 : result.exitCode;
}
