// An in-process bar on the offscreen platform, with its cursor, its parent
// and its standard input in the test's hands. The parent is a sleeping child
// of the test, so a signal meant for corvel reaches nobody else.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "QtFixture.h"
#include "TestSupport.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Tupalbar.h"

class BarFixture : public qttest::QtFixture {
protected:
    BarFixture() {
        qttest::App();
        torvin::EnsureRunDir();
        root().MakeDir("/run/morvane/hastor/spicec");
        if (pipe(stdin_) != 0) {
            ADD_FAILURE() << "no pipe";
        }
        parent_.Start({"/bin/sleep", "60"});
        fakeParent_ = parent_.pid();
    }
    ~BarFixture() override {
        bar_.reset();
        for (int fd : stdin_) {
            if (fd >= 0) {
                close(fd);
            }
        }
        parent_.Kill();
    }

    kimbal::Tupalbar& Make(std::vector<std::string> args = {"--vmid", "17"}) {
        args.insert(args.begin(), "kimbal");
        kimbal::BarEnvironment env;
        env.stdinFd = stdin_[0];
        env.cursorPos = [this] { return cursor_; };
        env.parentPid = [this] { return fakeParent_; };
        env.forceKillDelayMs = forceKillDelayMs_;
        env.recreateDelayMs = 50;
        bar_ = std::make_unique<kimbal::Tupalbar>(kimbal::ScanLaunchArguments(args), env);
        bar_->show();
        return *bar_;
    }

    // Runs the event loop until the poll settles the bar in that state.
    bool WaitState(int state, int timeoutMs = 20000) {
        return qttest::WaitFor([&] { return bar_->barState() == state; }, timeoutMs);
    }

    std::unique_ptr<kimbal::Tupalbar> bar_;
    QPoint cursor_{5, 700};
    pid_t fakeParent_ = -1;
    int forceKillDelayMs_ = 3000;
    testsupport::ChildProcess parent_;
    int stdin_[2] = {-1, -1};
};
