/*
 * Runs a FreeRDP client for the tests and drives the test server as a child process. Connect
 * creates a context sized for TestContext so that the library's callbacks can reach the
 * RdpTestClient, sets TLS-only settings and connects. During the connect, PreConnect loads one
 * static channel per name, each through its own entry function, and PostConnect sets up a software
 * surface. Loop then pumps the library's events on a thread: chunks come in through OnOpenEvent to
 * OnChunk, which reassembles them under mutex_ for Messages and Chunks. RdpPeerProcess writes the
 * server's certificate and key into a folder, spawns the server, learns its port from a file and
 * reads its JSON-lines record.
 */
#include "RdpTestClient.h"

#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/event.h>
#include <freerdp/gdi/gdi.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winpr/synch.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "EventFile.h"
#include "TestSupport.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ProcessSignal.h"

namespace lomacytest {

namespace {

// base must stay first: the library allocates ContextSize bytes and hands out an rdpContext*,
// which OwnerOf casts back to TestContext*.
struct TestContext {
    rdpContext base;
    RdpTestClient* owner;
};

RdpTestClient* OwnerOf(rdpContext* context) {
    return reinterpret_cast<TestContext*>(context)->owner;
}

// On write completion or cancellation, data is the user pointer Send passed, which is its malloc'd
// copy, so it is freed here. Received chunks go to OnChunk together with their flags.
VOID VCAPITYPE OnOpenEvent(LPVOID userParam, DWORD, UINT event, LPVOID data, UINT32 size,
                           UINT32 total, UINT32 flags) {
    auto* channel = static_cast<RdpTestClient::Channel*>(userParam);
    switch (event) {
        case CHANNEL_EVENT_DATA_RECEIVED:
            channel->owner->OnChunk(channel, data, size, total, flags);
            break;
        case CHANNEL_EVENT_WRITE_COMPLETE:
        case CHANNEL_EVENT_WRITE_CANCELLED:
            free(data);
            break;
        default:
            break;
    }
}

// Once the connection is up, opens the channel under a null-terminated copy of its name and
// records success in open, which Send checks. A disconnect closes an open channel, while
// termination only clears the flag.
VOID VCAPITYPE OnInitEvent(LPVOID userParam, LPVOID initHandle, UINT event, LPVOID, UINT) {
    auto* channel = static_cast<RdpTestClient::Channel*>(userParam);
    if (event == CHANNEL_EVENT_CONNECTED) {
        std::vector<char> name(channel->name.begin(), channel->name.end());
        name.push_back('\0');
        channel->open =
            channel->entryPoints.pVirtualChannelOpenEx(initHandle, &channel->openHandle,
                                                       name.data(), OnOpenEvent) == CHANNEL_RC_OK;
    } else if (event == CHANNEL_EVENT_DISCONNECTED || event == CHANNEL_EVENT_TERMINATED) {
        if (channel->open && event == CHANNEL_EVENT_DISCONNECTED) {
            channel->entryPoints.pVirtualChannelCloseEx(initHandle, channel->openHandle);
        }
        channel->open = false;
    }
}

// The library loads an entry function once, so each channel has its own.
template <int N>
BOOL VCAPITYPE ChannelEntry(PCHANNEL_ENTRY_POINTS_EX entryPoints, PVOID initHandle) {
    // pExtendedData is the Channel that was given to freerdp_channels_client_load_ex. Its entry
    // points and init handle are kept for the later open, write and close calls.
    auto* freerdpPoints = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entryPoints);
    auto* channel = static_cast<RdpTestClient::Channel*>(freerdpPoints->pExtendedData);
    channel->entryPoints = *freerdpPoints;
    channel->initHandle = initHandle;
    CHANNEL_DEF def{};
    // def is zeroed, so copying at most one byte less than the field leaves a terminator even when
    // the name is long.
    strncpy(def.name, channel->name.c_str(), sizeof def.name - 1);
    def.options = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP;
    // Registers exactly one channel, with channel as the user parameter, so that the init and open
    // callbacks come back to this Channel.
    return freerdpPoints->pVirtualChannelInitEx(channel, nullptr, initHandle, &def, 1,
                                                VIRTUAL_CHANNEL_VERSION_WIN2000,
                                                OnInitEvent) == CHANNEL_RC_OK;
}

// Answers the server's monitor-ready with one general capability set, 12 bytes long, and then a
// list holding only the Unicode text format. If sending the capabilities fails, their code is
// returned and no list is sent.
UINT OnMonitorReady(CliprdrClientContext* cliprdr, const CLIPRDR_MONITOR_READY*) {
    CLIPRDR_GENERAL_CAPABILITY_SET general{};
    general.capabilitySetType = CB_CAPSTYPE_GENERAL;
    general.capabilitySetLength = 12;
    general.version = CB_CAPS_VERSION_2;
    general.generalFlags = CB_USE_LONG_FORMAT_NAMES;
    CLIPRDR_CAPABILITIES caps{};
    caps.cCapabilitiesSets = 1;
    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
    UINT rc = cliprdr->ClientCapabilities(cliprdr, &caps);
    if (rc != CHANNEL_RC_OK) {
        return rc;
    }
    CLIPRDR_FORMAT format{};
    format.formatId = CF_UNICODETEXT;
    CLIPRDR_FORMAT_LIST list{};
    list.msgType = CB_FORMAT_LIST;
    list.numFormats = 1;
    list.formats = &format;
    return cliprdr->ClientFormatList(cliprdr, &list);
}

// Only the clipboard channel is hooked, so that its monitor-ready message reaches OnMonitorReady.
void OnChannelConnected(void* context, ChannelConnectedEventArgs* e) {
    if (strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
        auto* cliprdr = static_cast<CliprdrClientContext*>(e->pInterface);
        cliprdr->custom = context;  // the library refuses a clipboard without it
        cliprdr->MonitorReady = OnMonitorReady;
    }
}

// Runs inside freerdp_connect. Only four entry functions exist, so more than four channel names
// fail the connect. The loadChannels hook runs before the test's own channels, each channels_[i]
// is paired with entries[i], and the add-ins the settings ask for are loaded last.
BOOL OnPreConnect(freerdp* instance) {
    RdpTestClient* owner = OwnerOf(instance->context);
    rdpSettings* settings = instance->settings;
    PubSub_SubscribeChannelConnected(instance->context->pubSub, OnChannelConnected);
    static const PVIRTUALCHANNELENTRYEX entries[] = {ChannelEntry<0>, ChannelEntry<1>,
                                                     ChannelEntry<2>, ChannelEntry<3>};
    if (owner->channels_.size() > 4) {
        return FALSE;
    }
    if (owner->options_.loadChannels && !owner->options_.loadChannels(instance->context)) {
        return FALSE;
    }
    for (size_t i = 0; i < owner->channels_.size(); i++) {
        if (freerdp_channels_client_load_ex(instance->context->channels, settings, entries[i],
                                            owner->channels_[i]) != 0) {
            return FALSE;
        }
    }
    return freerdp_client_load_addins(instance->context->channels, settings);
}

// The library fails every update without a paint pair.
BOOL OnBeginPaint(rdpContext*) {
    return TRUE;
}

BOOL OnEndPaint(rdpContext*) {
    return TRUE;
}

BOOL OnPostConnect(freerdp* instance) {
    // BGRA32 stores each pixel in memory as B, G, R, A, the order Pixel reads. The paint hooks are
    // set after the surface is made.
    if (!gdi_init(instance, PIXEL_FORMAT_BGRA32)) {
        return FALSE;
    }
    instance->update->BeginPaint = OnBeginPaint;
    instance->update->EndPaint = OnEndPaint;
    return TRUE;
}

// Undoes PreConnect's subscription and PostConnect's surface.
void OnPostDisconnect(freerdp* instance) {
    PubSub_UnsubscribeChannelConnected(instance->context->pubSub, OnChannelConnected);
    gdi_free(instance);
}

// Called while the context is being created, before any connect, so every connection gets these
// three callbacks.
BOOL OnClientNew(freerdp* instance, rdpContext*) {
    instance->PreConnect = OnPreConnect;
    instance->PostConnect = OnPostConnect;
    instance->PostDisconnect = OnPostDisconnect;
    return TRUE;
}

}  // namespace

// Any earlier connection is torn down first, which also frees its Channel objects. The new Channel
// objects must exist before freerdp_connect, because PreConnect reads channels_ while connecting.
bool RdpTestClient::Connect(const Options& options) {
    Disconnect();
    options_ = options;
    for (const std::string& name : options.channels) {
        auto* channel = new Channel();
        channel->owner = this;
        channel->name = name;
        channels_.push_back(channel);
    }
    RDP_CLIENT_ENTRY_POINTS entry{};
    entry.Version = RDP_CLIENT_INTERFACE_VERSION;
    entry.Size = sizeof(RDP_CLIENT_ENTRY_POINTS_V1);
    entry.ContextSize = sizeof(TestContext);
    entry.ClientNew = OnClientNew;
    context_ = freerdp_client_context_new(&entry);
    if (context_ == nullptr) {
        return false;
    }
    // The callbacks that read owner run only inside freerdp_connect below, so setting it here is
    // early enough.
    reinterpret_cast<TestContext*>(context_)->owner = this;
    rdpSettings* settings = context_->settings;
    freerdp_settings_set_string(settings, FreeRDP_ServerHostname, options.host.c_str());
    freerdp_settings_set_uint32(settings, FreeRDP_ServerPort, static_cast<UINT32>(options.port));
    freerdp_settings_set_string(settings, FreeRDP_Username, options.username.c_str());
    freerdp_settings_set_string(settings, FreeRDP_Password, options.password.c_str());
    // Only TLS is offered and the certificate is not checked, which suits the test server's
    // self-signed certificate.
    freerdp_settings_set_bool(settings, FreeRDP_NlaSecurity, FALSE);
    freerdp_settings_set_bool(settings, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(settings, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(settings, FreeRDP_IgnoreCertificate, TRUE);
    freerdp_settings_set_bool(settings, FreeRDP_SoftwareGdi, TRUE);
    freerdp_settings_set_bool(settings, FreeRDP_SurfaceCommandsEnabled, TRUE);
    freerdp_settings_set_bool(settings, FreeRDP_RedirectClipboard, options.clipboard);
    freerdp_settings_set_uint32(settings, FreeRDP_ColorDepth, 32);
    freerdp_settings_set_uint32(settings, FreeRDP_DesktopWidth, static_cast<UINT32>(options.width));
    freerdp_settings_set_uint32(settings, FreeRDP_DesktopHeight,
                                static_cast<UINT32>(options.height));
    freerdp_settings_set_uint32(settings, FreeRDP_TcpConnectTimeout, 30000);
    // tune runs after every setting above, so it can override any of them.
    if (options.tune) {
        options.tune(settings);
    }
    // On failure context_ stays set; the next Connect, a Disconnect or the destructor frees it.
    if (!freerdp_connect(context_->instance)) {
        lastError_ = freerdp_get_last_error(context_);
        return false;
    }
    // Resetting these before the thread starts makes Ended describe only this connection.
    // messages_ and chunks_ are not reset and keep what earlier connections received.
    stop_ = false;
    ended_ = false;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

// The 100 ms wait bounds how long a set stop_ goes unnoticed. The loop ends when the library
// offers no handles, fails to handle an event or asks to disconnect, keeping the last error;
// ended_ is set on every way out, stop_ included.
void RdpTestClient::Loop() {
    while (!stop_) {
        HANDLE handles[64];
        DWORD count = freerdp_get_event_handles(context_, handles, 64);
        if (count == 0) {
            break;
        }
        WaitForMultipleObjects(count, handles, FALSE, 100);
        if (!freerdp_check_event_handles(context_) ||
            freerdp_shall_disconnect(context_->instance)) {
            lastError_ = freerdp_get_last_error(context_);
            break;
        }
    }
    ended_ = true;
}

// The event thread is joined before freerdp_disconnect, so it no longer touches the context while
// that context is torn down.
void RdpTestClient::Disconnect() {
    if (context_ == nullptr) {
        return;
    }
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    freerdp_disconnect(context_->instance);
    freerdp_client_context_free(context_);
    context_ = nullptr;
    // Channels are deleted only after the context is freed, because the library's channel
    // callbacks carry them as their user parameter.
    for (Channel* channel : channels_) {
        delete channel;
    }
    channels_.clear();
}

// Runs on the event thread. A FIRST chunk drops any unfinished message, every chunk is counted,
// and a LAST chunk stores the whole message; a one-chunk message carries both flags. With
// 1600-byte chunks, a 4010-byte message arrives as 1600, 1600 and 810 bytes: it is counted 3 times
// and stored once.
void RdpTestClient::OnChunk(Channel* channel, const void* data, UINT32 size, UINT32, UINT32 flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (flags & CHANNEL_FLAG_FIRST) {
        channel->partial.clear();
    }
    channel->partial.append(static_cast<const char*>(data), size);
    chunks_[channel->name]++;
    if (flags & CHANNEL_FLAG_LAST) {
        messages_[channel->name].push_back(channel->partial);
        channel->partial.clear();
    }
}

// Returns a copy taken under mutex_, so tests can read while the event thread appends. An unknown
// channel gives an empty list.
std::vector<std::string> RdpTestClient::Messages(const std::string& channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = messages_.find(channel);
    return it == messages_.end() ? std::vector<std::string>() : it->second;
}

int RdpTestClient::Chunks(const std::string& channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = chunks_.find(channel);
    return it == chunks_.end() ? 0 : it->second;
}

// Uses the first open channel of that name and returns false when there is none, so tests retry
// while the channel is still opening. The library gets a malloc'd copy, which OnOpenEvent frees
// when the write completes or is cancelled, or which is freed here when the write is refused.
bool RdpTestClient::Send(const std::string& name, const std::string& bytes) {
    for (Channel* channel : channels_) {
        if (channel->name == name && channel->open) {
            void* copy = malloc(bytes.size());
            memcpy(copy, bytes.data(), bytes.size());
            UINT rc = channel->entryPoints.pVirtualChannelWriteEx(
                channel->initHandle, channel->openHandle, copy, static_cast<ULONG>(bytes.size()),
                copy);
            if (rc != CHANNEL_RC_OK) {
                free(copy);
            }
            return rc == CHANNEL_RC_OK;
        }
    }
    return false;
}

// Reads the surface's B, G, R, A bytes at row y (stride bytes per row) and column x, and returns
// them as 0xAARRGGBB. Without a surface, or for a point outside it, returns 0.
uint32_t RdpTestClient::Pixel(int x, int y) const {
    rdpGdi* gdi = context_ != nullptr ? context_->gdi : nullptr;
    if (gdi == nullptr || x < 0 || y < 0 || x >= static_cast<int>(gdi->width) ||
        y >= static_cast<int>(gdi->height)) {
        return 0;
    }
    const BYTE* p = gdi->primary_buffer + static_cast<size_t>(y) * gdi->stride + x * 4;
    return (static_cast<uint32_t>(p[3]) << 24) | (p[2] << 16) | (p[1] << 8) | p[0];
}

// The function-local static makes the key pair once per process, on the first call, and every
// server started shares it. An empty cert means making it failed.
const testsupport::PemPair& MadeServerKeys() {
    // The stock server reads an RSA key.
    static const testsupport::PemPair keys = testsupport::MakeSelfSigned(
        {"-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1"});
    return keys;
}

// Stops any server this object started before. The certificate and key are written into dir with
// mode 0600, and a script file is written and passed only when the script is not empty. Then the
// port file is polled for up to 30 s; a child that exits first is reaped and pid_ set to -1, so
// Start returns false.
bool RdpPeerProcess::Start(const std::string& dir, const std::string& script) {
    Stop();
    const testsupport::PemPair& keys = MadeServerKeys();
    if (keys.cert.empty()) {
        return false;
    }
    const std::string cert = dir + "/rdp-peer-cert.pem";
    const std::string key = dir + "/rdp-peer-key.pem";
    if (!torvin::WriteFileAtomic(cert, keys.cert, 0600) ||
        !torvin::WriteFileAtomic(key, keys.key, 0600)) {
        return false;
    }
    const std::string portFile = dir + "/rdp-peer.port";
    record_ = dir + "/rdp-peer.jsonl";
    std::vector<std::string> argv = {RDP_SHELL_PEER, "--cert", cert,       "--key", key,
                                     "--port-file",  portFile, "--record", record_};
    if (!script.empty()) {
        std::ofstream(dir + "/rdp-peer.script") << script;
        argv.push_back("--script");
        argv.push_back(dir + "/rdp-peer.script");
    }
    torvin::SpawnOptions spawn;
    spawn.parentDeathSignal = SIGTERM;
    // The server library keeps some allocations to the end of the process;
    // the fixture's own leaks would only add noise to the test's output.
    spawn.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    pid_ = torvin::SystemCommandRunner().Spawn(argv, spawn);
    if (pid_ <= 0) {
        return false;
    }
    bool listening = testsupport::WaitUntil(
        [&] {
            // atoi gives 0 while the file holds no number, so polling continues until a port
            // appears.
            port_ = std::atoi(testsupport::ReadFile(portFile).c_str());
            if (port_ > 0) {
                return true;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;  // ended before it listened
                return true;
            }
            return false;
        },
        30000);
    return listening && port_ > 0;
}

// Sends SIGTERM, then polls waitpid for up to 10 s; a child still alive after that is killed with
// SIGKILL and waited for, so it is reaped before pid_ is cleared.
void RdpPeerProcess::Stop() {
    if (pid_ > 0) {
        torvin::SignalChild(pid_, SIGTERM);
        int status = 0;
        if (!testsupport::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                    10000)) {
            torvin::SignalChild(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
}

std::vector<std::string> RdpPeerProcess::Record() const {
    return testsupport::EventFile(record_).RecordLines();
}

// Each call reads the record file afresh, so lines the server appended since the last call are
// seen.
std::vector<std::string> RdpPeerProcess::Lines(const std::string& text) const {
    return testsupport::EventFile(record_).LinesWith(text);
}

// Polls until at least count record lines contain text, for up to timeoutMs.
bool RdpPeerProcess::WaitFor(const std::string& text, size_t count, int timeoutMs) const {
    return testsupport::WaitUntil([&] { return Lines(text).size() >= count; }, timeoutMs);
}

}  // namespace lomacytest
