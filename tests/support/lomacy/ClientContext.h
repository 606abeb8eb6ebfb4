// lomacy's client context for tests: zeroed as FreeRDP hands it to the
// client, or made by FreeRDP itself around an instance, with the parts a test
// asks for (settings, display, locks, window table) released when it goes.
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "xf_client.h"

namespace testsupport {

class LomacyClientContext {
public:
    enum class Kind {
        // A zeroed context with nothing attached, as the client's own
        // functions see one before FreeRDP's parts are set.
        Zeroed,
        // FreeRDP's instance and context, with the settings and event hub
        // the library makes.
        FreeRdpInstance,
    };

    explicit LomacyClientContext(Kind kind = Kind::Zeroed);
    ~LomacyClientContext();
    LomacyClientContext(const LomacyClientContext&) = delete;
    LomacyClientContext& operator=(const LomacyClientContext&) = delete;

    // Null only when FreeRDP could not make its instance.
    xf_context* get() const { return xfc_; }
    xf_context* operator->() const { return xfc_; }
    rdpContext* rdp() const { return &xfc_->common.context; }
    freerdp* instance() const { return instance_; }

    // The context's settings: the instance's, or fresh ones kept here.
    rdpSettings* Settings();
    // Opens the display with its default screen; false when it does not open.
    bool OpenDisplay(const std::string& name);
    // The default screen's depth, visual and colormap, for drawing.
    void UseDefaultVisual();
    Atom Intern(const char* name) const;
    // The context's lock and the border windows' lock.
    void CreateLocks();
    // An empty table of remote windows.
    void CreateWindowTable();

private:
    freerdp* instance_ = nullptr;
    xf_context* xfc_ = nullptr;
    bool ownSettings_ = false;
    bool ownWindowTable_ = false;
};

}  // namespace testsupport
