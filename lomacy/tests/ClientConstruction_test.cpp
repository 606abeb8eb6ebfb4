// The client context's construction failed at each of its steps in turn,
// with the border window forced on and forced off: FreeRDP hands back no
// context and frees it through the client's free function, which closes the
// X connection and the events made so far and frees nothing twice
// (AddressSanitizer reports a second free as it happens, and a leak when the
// test ends).
#include <dirent.h>
#include <freerdp/client.h>
#include <freerdp/freerdp.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestSupport.h"
#include "XSession.h"
#include "xf_client.h"
#include "xf_config.h"

namespace {

size_t OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (readdir(dir) != nullptr) {
        count++;
    }
    closedir(dir);
    return count;
}

rdpContext* NewContext() {
    RDP_CLIENT_ENTRY_POINTS entryPoints{};
    entryPoints.Version = RDP_CLIENT_INTERFACE_VERSION;
    entryPoints.Size = sizeof entryPoints;
    RdpClientEntry(&entryPoints);
    return freerdp_client_context_new(&entryPoints);
}

class ClientConstruction : public ::testing::Test {
protected:
    void TearDown() override {
        xf_client_new_fail_at(-1);
        g_lomacy_conf.border_window_type = savedBorderType_;
    }

    testsupport::TempRoot root_;
    testsupport::XSession x_;
    UINT32 savedBorderType_ = g_lomacy_conf.border_window_type;
};

TEST_F(ClientConstruction, EachFailingStepFreesWhatWasMadeOnce) {
    ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(320, 200)));
    setenv("DISPLAY", x_.display().c_str(), 1);

    struct Case {
        UINT32 borderWindowType;
        int steps;  // that can fail
    } const cases[] = {
        // display, two locks, the 32-bit visual's record and its match, the
        // X event, the colormap, the font set, the end event
        {1, 9},
        // display, two locks, the X event, the pixmap format, the font set,
        // the end event
        {2, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.borderWindowType);
        g_lomacy_conf.border_window_type = c.borderWindowType;
        // Once whole first: what the process opens once (the signal thread,
        // Xlib's and WinPR's own records) is not counted against a step.
        xf_client_new_fail_at(-1);
        rdpContext* whole = NewContext();
        ASSERT_NE(whole, nullptr);
        freerdp_client_context_free(whole);

        int step = 0;
        for (; step <= c.steps; step++) {
            xf_client_new_fail_at(step);
            const size_t before = OpenDescriptors();
            rdpContext* context = NewContext();
            if (context != nullptr) {
                freerdp_client_context_free(context);
                break;
            }
            EXPECT_EQ(OpenDescriptors(), before) << "failed at step " << step;
        }
        EXPECT_EQ(step, c.steps);
    }
}

}  // namespace
