/*
 * Stands in for FreeRDP's channel layer toward one static channel plug-in, reached by the plug-in
 * only through the entry-point table the constructor fills. The four table functions are static
 * members of FakeChannelCalls and find their host through the file-wide g_current, so callbacks go
 * to the most recently constructed host. Connect runs the plug-in's entry, which calls Init to
 * store the user pointer and init callback. The connected event it then sends is what makes the
 * plug-in call Open, which stores the open callback. Chunk and EndWrite replay data and write
 * completions through that callback, and Write records outgoing buffers under the mutex for
 * Written.
 */
#include "FakeChannelHost.h"

#include <freerdp/channels/channels.h>

namespace lomacytest {

namespace {
// Set by the constructor and cleared by the destructor; the callbacks dereference it unchecked, so
// they may run only while a host exists.
FakeChannelHost* g_current = nullptr;
// Only its address is used, as the init handle handed to the entry function and to every init
// event.
char g_initHandle;
}  // namespace

struct FakeChannelCalls {
    static UINT VCAPITYPE Init(LPVOID user, LPVOID, LPVOID, PCHANNEL_DEF, INT, ULONG,
                               PCHANNEL_INIT_EVENT_EX_FN initEvent) {
        g_current->user_ = user;
        g_current->initEvent_ = initEvent;
        return CHANNEL_RC_OK;
    }
    static UINT VCAPITYPE Open(LPVOID, LPDWORD openHandle, PCHAR,
                               PCHANNEL_OPEN_EVENT_EX_FN openEvent) {
        *openHandle = FakeChannelHost::kOpenHandle;
        g_current->openEvent_ = openEvent;
        return CHANNEL_RC_OK;
    }
    static UINT VCAPITYPE Close(LPVOID, DWORD) { return CHANNEL_RC_OK; }
    static UINT VCAPITYPE Write(LPVOID, DWORD, LPVOID data, ULONG length, LPVOID userData) {
        std::lock_guard<std::mutex> lock(g_current->mutex_);
        // The copy takes exactly length bytes, so zero bytes inside survive; writes_ keeps the
        // user data at the same index for EndWrite.
        g_current->written_.emplace_back(static_cast<const char*>(data), length);
        g_current->writes_.push_back(userData);
        return CHANNEL_RC_OK;
    }
};

FakeChannelHost::FakeChannelHost() {
    g_current = this;
    points_.cbSize = sizeof points_;
    points_.protocolVersion = VIRTUAL_CHANNEL_VERSION_WIN2000;
    points_.pVirtualChannelInitEx = FakeChannelCalls::Init;
    points_.pVirtualChannelOpenEx = FakeChannelCalls::Open;
    points_.pVirtualChannelCloseEx = FakeChannelCalls::Close;
    points_.pVirtualChannelWriteEx = FakeChannelCalls::Write;
    // The FreeRDP magic number lets the plug-in treat the table as FreeRDP's extended form, which
    // the cast in Connect relies on.
    points_.MagicNumber = FREERDP_CHANNEL_MAGIC_NUMBER;
}

FakeChannelHost::~FakeChannelHost() {
    // Only a plug-in that registered through Init gets the disconnected and then the terminated
    // event, while g_current still points here.
    if (initEvent_ != nullptr) {
        initEvent_(user_, &g_initHandle, CHANNEL_EVENT_DISCONNECTED, nullptr, 0);
        initEvent_(user_, &g_initHandle, CHANNEL_EVENT_TERMINATED, nullptr, 0);
    }
    g_current = nullptr;
}

void* FakeChannelHost::Connect(PVIRTUALCHANNELENTRYEX entry) {
    // A FALSE entry result or an entry that never called Init both yield null, without sending any
    // event.
    if (!entry(reinterpret_cast<PCHANNEL_ENTRY_POINTS_EX>(&points_), &g_initHandle) ||
        initEvent_ == nullptr) {
        return nullptr;
    }
    initEvent_(user_, &g_initHandle, CHANNEL_EVENT_CONNECTED, nullptr, 0);
    // pInterface is filled in by the plug-in; without an Open during the connected event there is
    // no channel to drive, so null is returned.
    return openEvent_ != nullptr ? points_.pInterface : nullptr;
}

void FakeChannelHost::Chunk(const std::string& bytes, UINT32 total, UINT32 flags) {
    openEvent_(user_, kOpenHandle, CHANNEL_EVENT_DATA_RECEIVED, const_cast<char*>(bytes.data()),
               static_cast<UINT32>(bytes.size()), total, flags);
}

void FakeChannelHost::EndWrite(size_t index, UINT event) {
    void* userData = nullptr;
    UINT32 length = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        userData = writes_.at(index);
        length = static_cast<UINT32>(written_.at(index).size());
    }
    // The write's own length goes out as both data length and total length, with flags zero,
    // together with the user data the plug-in gave to Write.
    openEvent_(user_, kOpenHandle, event, userData, length, length, 0);
}

std::vector<std::string> FakeChannelHost::Written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

}  // namespace lomacytest
