// lomacy's paint time per screen update and its frame rate, beside xfreerdp
// on the same server in the same run: a loopback RDP server sends frames of
// uncompressed surface bits between frame markers, one frame in flight, and
// times each frame from its first byte to the client's acknowledgement of its
// end marker, which the client sends once it has drawn the frame. Two loads:
// the whole desktop every frame, and one small rectangle every frame.
// lomacy runs in this process on its own client library with one application
// window over the desktop; xfreerdp runs as a child on the same display.
//
//   lomacy_paint_bench CERT KEY [XFREERDP]     (on an X display, $DISPLAY)
#include <arpa/inet.h>
#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/client.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/settings.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "xf_client.h"
#include "xf_rail.h"
#include "Torvin/ProcessSignal.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Full-screen frames are cut into tiles of this edge. RunLoad's pixel buffer holds one tile and is
// reused for every send. An edge tile fills and sends only its first w*h pixels.
constexpr uint32_t kTile = 64;
// The small rectangle's edge. It equals kTile, so the one-tile buffer fits it.
constexpr uint32_t kSmall = 64;
constexpr int kFullFrames = 40;
constexpr int kSmallFrames = 400;
// Each frame gets this long from its send to be acknowledged, or its load is given up.
constexpr auto kAckTimeout = std::chrono::seconds(10);

struct Load {
    const char* name;
    bool full;
    int frames;
};
// The order here is the order of the results Serve returns, and main pairs them by index across
// the two clients.
const Load kLoads[] = {{"full-screen", true, kFullFrames},
                       {"small-rectangle", false, kSmallFrames}};

// p50 and p95 are frame times in milliseconds, and fps is taken over the whole load. A default
// Result, with ok false, is what a failed load returns.
struct Result {
    double p50 = 0, p95 = 0, fps = 0;
    bool ok = false;
};

// What the server thread measured for the client it served.
struct Served {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::vector<Result> results;
    uint32_t width = 0, height = 0;
};

// base must come first: Serve sets ContextSize to this struct's size, so the library allocates it,
// and the peer's context pointer is cast to it.
struct BenchPeer {
    rdpContext base;
    HANDLE vcm;  // takes the clients' channel data, which nothing here reads
    bool activated;
    // Points at Serve's local counter, which OnAck overwrites with each acknowledged frame id.
    std::atomic<uint32_t>* acked;
};

std::string g_cert, g_key;
// Serve sends no frame until this is set. RunXfreerdp sets it at once; RunLomacy sets it only
// after its window exists.
std::atomic<bool> g_clientReady{false};
Served* g_served = nullptr;

// Pump waits for this flag before the first frame is sent.
BOOL OnActivate(freerdp_peer* client) {
    reinterpret_cast<BenchPeer*>(client->context)->activated = true;
    return TRUE;
}

BOOL OnPostConnect(freerdp_peer*) {
    return TRUE;
}

// Keeps only the latest id. RunLoad's wait needs it to equal the frame just sent, so an earlier
// acknowledgement never ends a wait.
BOOL OnAck(rdpContext* context, UINT32 frameId) {
    reinterpret_cast<BenchPeer*>(context)->acked->store(frameId);
    return TRUE;
}

// Pumps the connection until `until` holds or the deadline passes.
bool Pump(freerdp_peer* client, const std::function<bool()>& until, Clock::time_point deadline) {
    while (!until()) {
        if (Clock::now() > deadline) {
            return false;
        }
        HANDLE vcm = reinterpret_cast<BenchPeer*>(client->context)->vcm;
        HANDLE handles[32];
        // Asking for at most 31 leaves the last slot of the 32 for the channel manager's handle.
        DWORD count = client->GetEventHandles(client, handles, 31);
        if (count == 0) {
            return false;
        }
        handles[count++] = WTSVirtualChannelManagerGetEventHandle(vcm);
        // The 5 ms bound makes the loop re-test until and the deadline even when nothing arrives.
        WaitForMultipleObjects(count, handles, FALSE, 5);
        if (!client->CheckFileDescriptor(client) ||
            !WTSVirtualChannelManagerCheckFileDescriptor(vcm)) {
            return false;
        }
    }
    return true;
}

// Sends a begin marker, the surface bits, then an end marker with the same id. The client
// acknowledges that id once it has drawn the frame.
bool SendFrame(freerdp_peer* client, uint32_t id, bool full, std::vector<uint8_t>* pixels) {
    rdpUpdate* update = client->update;
    const uint32_t width = client->settings->DesktopWidth;
    const uint32_t height = client->settings->DesktopHeight;
    SURFACE_FRAME_MARKER marker{};
    marker.frameAction = SURFACECMD_FRAMEACTION_BEGIN;
    marker.frameId = id;
    update->SurfaceFrameMarker(update->context, &marker);
    auto send = [&](uint32_t left, uint32_t top, uint32_t w, uint32_t h) {
        // A colour of this frame, so every frame changes what is drawn.
        const uint32_t colour = 0xFF000000u | ((id * 40503u) & 0xFFFFFFu);
        // Pixel i is written at byte i*4, so only the first w*h pixels of the tile buffer are
        // refreshed.
        for (uint32_t i = 0; i < w * h; i++) {
            memcpy(&(*pixels)[i * 4], &colour, 4);
        }
        SURFACE_BITS_COMMAND cmd{};
        cmd.cmdType = CMDTYPE_STREAM_SURFACE_BITS;
        cmd.destLeft = left;
        cmd.destTop = top;
        cmd.destRight = left + w;
        cmd.destBottom = top + h;
        cmd.bmp.bpp = 32;
        cmd.bmp.codecID = RDP_CODEC_ID_NONE;
        cmd.bmp.width = static_cast<UINT16>(w);
        cmd.bmp.height = static_cast<UINT16>(h);
        // For a clipped edge tile this sends just the filled prefix of the buffer.
        cmd.bmp.bitmapDataLength = w * h * 4;
        cmd.bmp.bitmapData = pixels->data();
        return update->SurfaceBits(update->context, &cmd) != FALSE;
    };
    if (full) {
        // On a 1024x768 desktop this gives 16 by 12, so 192 tiles a frame. The min clamps the last
        // column and row when a side is not a multiple of 64.
        for (uint32_t top = 0; top < height; top += kTile) {
            for (uint32_t left = 0; left < width; left += kTile) {
                if (!send(left, top, std::min(kTile, width - left),
                          std::min(kTile, height - top))) {
                    return false;
                }
            }
        }
    } else {
        // The rectangle moves with the id and stays inside the desktop. For id 1 on 1024x768: left
        // = 97 % 960 = 97 and top = 61 % 704 = 61.
        const uint32_t left = (id * 97u) % (width - kSmall);
        const uint32_t top = (id * 61u) % (height - kSmall);
        if (!send(left, top, kSmall, kSmall)) {
            return false;
        }
    }
    marker.frameAction = SURFACECMD_FRAMEACTION_END;
    update->SurfaceFrameMarker(update->context, &marker);
    return true;
}

// nextId runs on across loads, so every frame on the connection has its own id. Only one frame is
// in flight: the next is sent after the acknowledgement.
Result RunLoad(freerdp_peer* client, std::atomic<uint32_t>* acked, const Load& load,
               uint32_t* nextId) {
    std::vector<uint8_t> pixels(kTile * kTile * 4);
    std::vector<double> times;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < load.frames; i++) {
        const uint32_t id = (*nextId)++;
        const Clock::time_point sent = Clock::now();
        if (!SendFrame(client, id, load.full, &pixels)) {
            fprintf(stderr, "lomacy_paint_bench: %s frame %u could not be sent\n", load.name, id);
            return {};
        }
        if (!Pump(
                client, [&] { return acked->load() == id; }, sent + kAckTimeout)) {
            fprintf(stderr, "lomacy_paint_bench: %s frame %u not acknowledged (last %u)\n",
                    load.name, id, acked->load());
            return {};
        }
        // From just before the send to the pump seeing the acknowledgement, in milliseconds.
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    // The wall time covers sending and waiting alike, so fps is frames completed over the whole
    // load.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(times.begin(), times.end());
    Result r;
    // For 40 frames the median is index 20 and p95 is index 40*95/100 = 38. For 400 frames p95 is
    // index 380. The min keeps the index in range for tiny counts.
    r.p50 = times[times.size() / 2];
    r.p95 = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    r.fps = load.frames / seconds;
    r.ok = true;
    return r;
}

// Runs on its own thread for each accepted peer. It sets up TLS-only security with surface
// commands and frame markers, waits for activation and the client's readiness, then warms up and
// runs each load. It publishes its results and done on every path, empty after a failure, so
// AwaitServed wakes.
void Serve(freerdp_peer* client) {
    std::atomic<uint32_t> acked{0};
    // Must be set before freerdp_peer_context_new, which allocates a context of this size.
    client->ContextSize = sizeof(BenchPeer);
    std::vector<Result> results;
    if (freerdp_peer_context_new(client)) {
        auto* ctx = reinterpret_cast<BenchPeer*>(client->context);
        ctx->acked = &acked;
        rdpSettings* settings = client->settings;
        freerdp_settings_set_string(settings, FreeRDP_CertificateFile, g_cert.c_str());
        freerdp_settings_set_string(settings, FreeRDP_PrivateKeyFile, g_key.c_str());
        freerdp_settings_set_string(settings, FreeRDP_RdpKeyFile, g_key.c_str());
        settings->RdpSecurity = FALSE;
        settings->TlsSecurity = TRUE;
        settings->NlaSecurity = FALSE;
        settings->EncryptionLevel = ENCRYPTION_LEVEL_CLIENT_COMPATIBLE;
        settings->RemoteFxCodec = FALSE;
        settings->NSCodec = FALSE;
        // SendFrame depends on surface bits and frame markers; without them the client would send
        // no acknowledgements to wait on.
        settings->SurfaceCommandsEnabled = TRUE;
        settings->FrameMarkerCommandEnabled = TRUE;
        settings->ColorDepth = 32;
        settings->RefreshRect = TRUE;
        settings->SuppressOutput = TRUE;
        client->PostConnect = OnPostConnect;
        client->Activate = OnActivate;
        client->update->SurfaceFrameAcknowledge = OnAck;
        // The channel manager is needed before Pump runs, which waits on its event handle and
        // services it.
        ctx->vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context));
        if (ctx->vcm != nullptr && ctx->vcm != INVALID_HANDLE_VALUE && client->Initialize(client)) {
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            uint32_t nextId = 1;
            if (Pump(
                    client, [&] { return ctx->activated && g_clientReady.load(); }, deadline)) {
                // One frame to warm up, then the loads.
                RunLoad(client, &acked, {"warm-up", true, 2}, &nextId);
                for (const Load& load : kLoads) {
                    results.push_back(RunLoad(client, &acked, load, &nextId));
                }
            }
            // The desktop size is recorded only when the peer initialized; otherwise main prints
            // zeros.
            std::lock_guard<std::mutex> lock(g_served->mutex);
            g_served->width = settings->DesktopWidth;
            g_served->height = settings->DesktopHeight;
        }
        client->Disconnect(client);
        if (ctx->vcm != nullptr && ctx->vcm != INVALID_HANDLE_VALUE) {
            WTSCloseServer(ctx->vcm);
        }
        freerdp_peer_context_free(client);
    }
    freerdp_peer_free(client);
    // Set after the peer is freed, so a waiter woken here finds this thread done with the
    // connection.
    std::lock_guard<std::mutex> lock(g_served->mutex);
    g_served->results = results;
    g_served->done = true;
    g_served->changed.notify_all();
}

// The thread is detached and reports only through g_served, so the listener loop goes on at once.
BOOL OnPeer(freerdp_listener*, freerdp_peer* client) {
    std::thread(Serve, client).detach();
    return TRUE;
}

// Waits for the served client's figures.
std::vector<Result> AwaitServed(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(g_served->mutex);
    g_served->changed.wait_for(lock, limit, [] { return g_served->done; });
    return g_served->results;
}

// The desktop size comes from xfreerdp's /size argument. Ready is set at once, so frames begin as
// soon as the peer activates.
std::vector<Result> RunXfreerdp(const std::string& program, int port) {
    g_clientReady = true;
    const std::string server = "/v:127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {
        program,    server,    "/u:bench",       "/p:bench",   "/cert:ignore",
        "/sec:tls", "/gdi:sw", "/size:1024x768", "-clipboard", "/log-level:ERROR"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Passing this process's environment gives xfreerdp the same DISPLAY.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return {};
    }
    std::vector<Result> results = AwaitServed(std::chrono::seconds(300));
    // xfreerdp is ended only once the server side is done or the wait has expired.
    torvin::SignalChild(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return results;
}

// Runs lomacy's client in this process. It polls every 20 ms, under the X lock, until the drawable
// and image exist, then adds one application window covering the desktop and marks the client
// ready.
std::vector<Result> RunLomacy(int port) {
    g_clientReady = false;
    RDP_CLIENT_ENTRY_POINTS entry{};
    RdpClientEntry(&entry);
    rdpContext* context = freerdp_client_context_new(&entry);
    if (context == nullptr) {
        return {};
    }
    rdpSettings* settings = context->settings;
    freerdp_settings_set_string(settings, FreeRDP_ServerHostname, "127.0.0.1");
    settings->ServerPort = static_cast<UINT32>(port);
    freerdp_settings_set_string(settings, FreeRDP_Username, "bench");
    freerdp_settings_set_string(settings, FreeRDP_Password, "bench");
    settings->NlaSecurity = FALSE;
    settings->RdpSecurity = FALSE;
    settings->TlsSecurity = TRUE;
    settings->ColorDepth = 32;
    std::vector<Result> results;
    if (freerdp_client_start(context) == 0) {
        auto* xfc = reinterpret_cast<xf_context*>(context);
        // One application window over the whole desktop, once the drawing
        // surfaces exist.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        // If the surfaces never appear, the loop ends after 60 seconds without setting ready, and
        // Serve's own 60-second pump ends the connection.
        while (Clock::now() < deadline && !g_clientReady) {
            xf_x11_lock(xfc, __func__);
            if (xfc->drawable != 0 && xfc->image != nullptr) {
                xfAppWindow* w = xf_rail_add_window(xfc, 0x1000, 0, 0,
                                                    static_cast<INT32>(settings->DesktopWidth),
                                                    static_cast<INT32>(settings->DesktopHeight), 0);
                if (w != nullptr) {
                    xf_ShowWindow(xfc, w, kRailShow);  // as the server's show message does
                }
                // The sync makes the window's map request reach the server before its attributes
                // are read back.
                XSync(xfc->display, False);
                XWindowAttributes a{};
                if (w != nullptr && XGetWindowAttributes(xfc->display, w->handle, &a)) {
                    fprintf(stderr, "lomacy_paint_bench: lomacy window %dx%d, map state %d\n",
                            a.width, a.height, a.map_state);
                }
                g_clientReady = true;
            }
            xf_x11_unlock(xfc, __func__);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        results = AwaitServed(std::chrono::seconds(300));
        freerdp_client_stop(context);
    }
    freerdp_client_context_free(context);
    return results;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: lomacy_paint_bench CERT KEY [XFREERDP]\n");
        return 2;
    }
    g_cert = argv[1];
    g_key = argv[2];
    const std::string xfreerdp = argc > 3 ? argv[3] : "/usr/bin/xfreerdp";
    // A write to a closed client socket then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // The WTS function table must be registered before Serve calls WTSOpenServerA.
    WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
    freerdp_listener* listener = freerdp_listener_new();
    // The zeroed port makes bind pick a free loopback port, which getsockname reads back.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener == nullptr || fd < 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        !listener->OpenFromSocket(listener, fd)) {
        fprintf(stderr, "lomacy_paint_bench: cannot listen\n");
        return 1;
    }
    const int port = ntohs(address.sin_port);
    listener->PeerAccepted = OnPeer;
    std::atomic<bool> stop{false};
    // Accepts peers until stop is set; the 100 ms wait bounds how long join waits after that.
    std::thread accept([&] {
        while (!stop) {
            HANDLE handles[32];
            DWORD count = listener->GetEventHandles(listener, handles, 32);
            if (count == 0) {
                break;
            }
            WaitForMultipleObjects(count, handles, FALSE, 100);
            if (!listener->CheckFileDescriptor(listener)) {
                break;
            }
        }
    });

    // xfreerdp is served first, into its own Served. g_served is switched before lomacy connects,
    // so the two sets of figures stay apart.
    Served reference;
    g_served = &reference;
    const std::vector<Result> theirs = RunXfreerdp(xfreerdp, port);
    Served ours;
    g_served = &ours;
    const std::vector<Result> mine = RunLomacy(port);
    stop = true;
    accept.join();
    listener->Close(listener);
    freerdp_listener_free(listener);

    printf("== lomacy paint time per update and frames per second, beside xfreerdp (%ux%u)\n",
           ours.width, ours.height);
    bool ok = true;
    // A load counts only when both clients produced figures for it. Otherwise it still writes a
    // summary row, with 0 for the side that failed, and fails the exit status.
    for (size_t i = 0; i < std::size(kLoads); i++) {
        const bool have = i < mine.size() && i < theirs.size() && mine[i].ok && theirs[i].ok;
        if (!have) {
            printf("%-16s no figures (lomacy %s, xfreerdp %s)\n", kLoads[i].name,
                   i < mine.size() && mine[i].ok ? "ok" : "failed",
                   i < theirs.size() && theirs[i].ok ? "ok" : "failed");
            ok = false;
            benchsupport::SummaryRow(std::string("paint ") + kLoads[i].name + " vs xfreerdp",
                                     i < mine.size() && mine[i].ok ? mine[i].fps : 0,
                                     i < theirs.size() && theirs[i].ok ? theirs[i].fps : 0, "fps",
                                     "ratio>=1.0");
            continue;
        }
        const Result& a = mine[i];
        const Result& b = theirs[i];
        // An fps ratio above 1, or a p50 ratio below 1, means lomacy did better on that load.
        printf(
            "%-16s lomacy p50 %7.2f ms p95 %7.2f ms %7.1f fps | xfreerdp p50 %7.2f ms p95 "
            "%7.2f ms %7.1f fps | ratio fps %.2f p50 %.2f\n",
            kLoads[i].name, a.p50, a.p95, a.fps, b.p50, b.p95, b.fps, a.fps / b.fps, a.p50 / b.p50);
        benchsupport::SummaryRow(std::string("paint ") + kLoads[i].name + " vs xfreerdp", a.fps,
                                 b.fps, "fps", "ratio>=1.0");
    }
    // Exits 1 when any load lacks figures from either client.
    return ok ? 0 : 1;
}
