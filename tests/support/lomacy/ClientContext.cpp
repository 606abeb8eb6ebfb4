/*
 * Builds an xf_context for lomacy tests in one of two ways and releases what the test attached to
 * it. A Zeroed context is a calloc'd block. A FreeRdpInstance context is allocated by
 * freerdp_context_new, with ContextSize set to the size of xf_context. The helpers fill in
 * display, visual, locks, settings and the window table, and two of them set ownership flags that
 * the destructor reads.
 */
#include "lomacy/ClientContext.h"

#include <freerdp/freerdp.h>
#include <winpr/synch.h>

#include <cstdlib>

#include "xf_window.h"

namespace testsupport {

LomacyClientContext::LomacyClientContext(Kind kind) {
    if (kind == Kind::Zeroed) {
        // calloc returns zeroed memory, so every pointer and handle starts null. An allocation
        // failure leaves get() null.
        xfc_ = static_cast<xf_context*>(calloc(1, sizeof(xf_context)));
        return;
    }
    instance_ = freerdp_new();
    if (instance_ == nullptr) {
        return;
    }
    // ContextSize must be set before freerdp_context_new, so the context it allocates is large
    // enough to be used as an xf_context.
    instance_->ContextSize = sizeof(xf_context);
    if (!freerdp_context_new(instance_)) {
        freerdp_free(instance_);
        instance_ = nullptr;
        return;
    }
    xfc_ = reinterpret_cast<xf_context*>(instance_->context);
}

LomacyClientContext::~LomacyClientContext() {
    if (xfc_ == nullptr) {
        return;
    }
    // The test has released what it made on the display; the window table
    // holds only windows it has already cleared.
    if (ownWindowTable_) {
        delete xfc_->railWindows;
        xfc_->railWindows = nullptr;
    }
    if (xfc_->display != nullptr) {
        XCloseDisplay(xfc_->display);
    }
    // Both handles are checked whether or not CreateLocks ran, because unused ones are null.
    for (HANDLE lock : {xfc_->mutex, xfc_->border_mutex}) {
        if (lock != nullptr) {
            CloseHandle(lock);
        }
    }
    // A FreeRDP context is freed by the library and returns here. The settings and free() steps
    // below apply only to the zeroed block.
    if (instance_ != nullptr) {
        freerdp_context_free(instance_);
        freerdp_free(instance_);
        return;
    }
    if (ownSettings_) {
        freerdp_settings_free(xfc_->common.context.settings);
    }
    free(xfc_);
}

rdpSettings* LomacyClientContext::Settings() {
    rdpContext* context = rdp();
    // Settings are made only when none exist. ownSettings_ tells the destructor to free them in
    // the zeroed case.
    if (context->settings == nullptr) {
        context->settings = freerdp_settings_new(0);
        ownSettings_ = context->settings != nullptr;
    }
    return context->settings;
}

bool LomacyClientContext::OpenDisplay(const std::string& name) {
    xfc_->display = XOpenDisplay(name.c_str());
    if (xfc_->display == nullptr) {
        return false;
    }
    xfc_->screenNumber = DefaultScreen(xfc_->display);
    xfc_->screen = ScreenOfDisplay(xfc_->display, xfc_->screenNumber);
    return true;
}

void LomacyClientContext::UseDefaultVisual() {
    xfc_->depth = DefaultDepthOfScreen(xfc_->screen);
    xfc_->visual = DefaultVisualOfScreen(xfc_->screen);
    xfc_->colormap = DefaultColormapOfScreen(xfc_->screen);
}

Atom LomacyClientContext::Intern(const char* name) const {
    return XInternAtom(xfc_->display, name, False);
}

void LomacyClientContext::CreateLocks() {
    xfc_->mutex = CreateMutex(nullptr, FALSE, nullptr);
    xfc_->border_mutex = CreateMutex(nullptr, FALSE, nullptr);
}

void LomacyClientContext::CreateWindowTable() {
    // The flag makes the destructor delete the table.
    xfc_->railWindows = new xf_rail_table();
    ownWindowTable_ = true;
}

}  // namespace testsupport
