// What FreeRDP's channel layer is to a static channel plug-in, for tests
// that drive one in-process: it keeps the plug-in's callbacks, opens the
// channel on the connected event, and records every write with its user
// data. One host is current at a time.
#pragma once

#include <freerdp/svc.h>
#include <winpr/wtsapi.h>

#include <mutex>
#include <string>
#include <vector>

namespace lomacytest {

class FakeChannelHost {
public:
    static constexpr DWORD kOpenHandle = 7;

    FakeChannelHost();
    ~FakeChannelHost();
    FakeChannelHost(const FakeChannelHost&) = delete;
    FakeChannelHost& operator=(const FakeChannelHost&) = delete;

    // Registers the plug-in through its entry function and sends the
    // connected event; its published interface is returned (null on failure).
    void* Connect(PVIRTUALCHANNELENTRYEX entry);
    // One chunk as the channel delivers it.
    void Chunk(const std::string& bytes, UINT32 total, UINT32 flags);
    // Ends a recorded write the way FreeRDP does.
    void EndWrite(size_t index, UINT event);
    std::vector<std::string> Written() const;

private:
    friend struct FakeChannelCalls;
    PCHANNEL_INIT_EVENT_EX_FN initEvent_ = nullptr;
    PCHANNEL_OPEN_EVENT_EX_FN openEvent_ = nullptr;
    void* user_ = nullptr;
    CHANNEL_ENTRY_POINTS_FREERDP_EX points_{};
    mutable std::mutex mutex_;
    std::vector<void*> writes_;
    std::vector<std::string> written_;
};

}  // namespace lomacytest
