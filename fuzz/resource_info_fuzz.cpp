// The ResourceInfo XML of a desktop query reply, read into the login
// arguments and the session parameters, with the desktop policy document it
// may carry. Texts longer than their fields must be cut, never overrun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "TupalClient.h"

namespace {

void Quiet(int, const char*) {}

// The desktop folders of a desktop policy, without starting anything.
class NoCommands : public torvin::CommandRunner {
public:
    torvin::CommandResult Run(const std::vector<std::string>&, bool) override {
        torvin::CommandResult result;
        result.started = true;
        result.exitCode = 0;
        result.output = std::string(300, 'h') + "\nsecond line\n";
        return result;
    }
    pid_t Spawn(const std::vector<std::string>&, const torvin::SpawnOptions&) override {
        return -1;
    }
};

TupalClient& Client() {
    static TupalClient* client = [] {
        ECGlobalSetLogCallback(Quiet, 0);
        torvin::SetRunnerForTesting(std::make_shared<NoCommands>());
        return new TupalClient();
    }();
    return *client;
}

template <size_t N>
void CheckTerminated(const char (&field)[N]) {
    if (memchr(field, '\0', N) == nullptr) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TupalClient& client = Client();
    std::string text(reinterpret_cast<const char*>(data), size);  // cut at its first zero byte
    if (!client.ParseResourceInfo(text.c_str())) {
        return 0;
    }
    LoginArgs args = client.GetLoginArgs();
    CheckTerminated(args.safe_pwd);
    CheckTerminated(args.title);
    CheckTerminated(args.user);
    CheckTerminated(args.password_text);
    CheckTerminated(args.domain);
    CheckTerminated(args.error_message);
    CheckTerminated(args.add_domain);
    CheckTerminated(args.bind_domain);
    CheckTerminated(args.bind_user);
    if (args.password_length > 511 || strlen(args.password_text) != 2 * args.password_length) {
        abort();
    }
    std::string home;
    if (client.GetVdMapValue("homepath", home) && home.size() > 127) {
        abort();
    }
    return 0;
}
