/*
 * Drives the display-control dynamic channel of the test RDP server and its desktop resize. Poll
 * is meant to be called repeatedly: it opens the channel once the dynamic channel manager is
 * ready, sends one capabilities PDU when the client has opened it, then reads every waiting PDU
 * and records each monitor of a layout PDU as one JSON line. refused_ turns later polls into
 * no-ops after the open or readiness query fails. ResizeDesktop works alone: it writes the new
 * size into the peer's settings and calls the library's DesktopResize.
 */
#include "rdp_peer_disp.h"

#include <freerdp/channels/wtsvc.h>
#include <freerdp/settings.h>
#include <freerdp/update.h>
#include <winpr/wtsapi.h>

#include <vector>

namespace rdp_peer {

namespace {

constexpr char kChannelName[] = "Microsoft::Windows::RDS::DisplayControl";
// PDU types for capabilities and monitor layout, and the size of one layout entry, which is ten
// 32-bit fields.
constexpr uint32_t kCapsType = 5;
constexpr uint32_t kLayoutType = 2;
constexpr uint32_t kLayoutEntrySize = 40;

void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Little-endian; the top byte is widened first so the shift by 24 is not done in signed int.
uint32_t Get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

DispServer::DispServer(HANDLE vcm, std::function<void(const std::string&)> record)
    : vcm_(vcm), record_(std::move(record)) {}

DispServer::~DispServer() {
    if (channel_ != nullptr) {
        WTSVirtualChannelClose(channel_);
    }
}

bool DispServer::Poll() {
    if (refused_) {
        return true;
    }
    if (channel_ == nullptr) {
        if (WTSVirtualChannelManagerGetDrdynvcState(vcm_) != DRDYNVC_STATE_READY) {
            return true;
        }
        // The session id comes back in a buffer the API allocates, freed with WTSFreeMemory once
        // the id is copied.
        DWORD* sessionId = nullptr;
        DWORD size = 0;
        if (!WTSQuerySessionInformationA(vcm_, WTS_CURRENT_SESSION, WTSSessionId,
                                         reinterpret_cast<LPSTR*>(&sessionId), &size)) {
            return false;
        }
        const DWORD id = *sessionId;
        WTSFreeMemory(sessionId);
        channel_ = WTSVirtualChannelOpenEx(id, const_cast<LPSTR>(kChannelName),
                                           WTS_CHANNEL_OPTION_DYNAMIC);
        // A null handle is taken as the client not offering display control, not as a broken
        // channel.
        if (channel_ == nullptr) {
            refused_ = true;
            return true;
        }
    }
    if (!capsSent_) {
        BOOL* ready = nullptr;
        DWORD size = 0;
        // The query fails once the client has refused the channel.
        if (!WTSVirtualChannelQuery(channel_, WTSVirtualChannelReady,
                                    reinterpret_cast<PVOID*>(&ready), &size)) {
            WTSVirtualChannelClose(channel_);
            channel_ = nullptr;
            refused_ = true;
            return true;
        }
        const bool open = ready != nullptr && *ready;
        WTSFreeMemory(ready);
        // Not open yet: the next Poll asks again.
        if (!open) {
            return true;
        }
        std::vector<uint8_t> caps;
        // Five little-endian words, 20 bytes: type, total length, then at most 16 monitors and
        // both area factors at 8192.
        for (uint32_t v : {kCapsType, 20u, 16u, 8192u, 8192u}) {
            Put32(&caps, v);
        }
        ULONG written = 0;
        if (!WTSVirtualChannelWrite(channel_, reinterpret_cast<PCHAR>(caps.data()),
                                    static_cast<ULONG>(caps.size()), &written)) {
            return false;
        }
        capsSent_ = true;
        record_("{\"event\":\"disp_caps\"}");
    }
    for (;;) {
        ULONG size = 0;
        // A read with a null buffer only asks for the size of the next PDU; zero or failure means
        // nothing is waiting.
        if (!WTSVirtualChannelRead(channel_, 0, nullptr, 0, &size) || size == 0) {
            return true;
        }
        std::vector<uint8_t> pdu(size);
        ULONG got = 0;
        if (!WTSVirtualChannelRead(channel_, 0, reinterpret_cast<PCHAR>(pdu.data()), size, &got)) {
            return false;
        }
        // A layout PDU starts with a 16-byte header of type, length, entry size and monitor count.
        if (got < 16 || Get32(&pdu[0]) != kLayoutType) {
            record_("{\"event\":\"disp_unknown\",\"bytes\":" + std::to_string(got) + "}");
            continue;
        }
        const uint32_t entrySize = Get32(&pdu[8]);
        const uint32_t count = Get32(&pdu[12]);
        // The count is bounded by the bytes after the header, e.g. got = 96 allows (96 - 16) / 40
        // = 2 monitors; bad PDUs are recorded and skipped.
        if (entrySize != kLayoutEntrySize || count > (got - 16) / kLayoutEntrySize) {
            record_("{\"event\":\"disp_bad_layout\",\"bytes\":" + std::to_string(got) + "}");
            continue;
        }
        static const char* const kFields[] = {
            "flags",  "left",    "top",         "width",         "height",
            "pwidth", "pheight", "orientation", "desktop_scale", "device_scale"};
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* entry = &pdu[16 + i * kLayoutEntrySize];
            std::string line = "{\"event\":\"disp_layout\",\"monitors\":" + std::to_string(count) +
                               ",\"index\":" + std::to_string(i);
            for (int f = 0; f < 10; f++) {
                const uint32_t v = Get32(entry + 4 * f);
                // Left and top are signed.
                const std::string text = (f == 1 || f == 2)
                                             ? std::to_string(static_cast<int32_t>(v))
                                             : std::to_string(v);
                line += std::string(",\"") + kFields[f] + "\":" + text;
            }
            record_(line + "}");
        }
    }
}

// Fails without touching the settings when the client did not announce desktop resize support.
bool ResizeDesktop(freerdp_peer* client, UINT32 width, UINT32 height) {
    rdpSettings* settings = client->settings;
    if (!settings->DesktopResize) {
        return false;  // the client cannot follow
    }
    settings->DesktopWidth = width;
    settings->DesktopHeight = height;
    return client->update->DesktopResize(client->update->context) != FALSE;
}

}  // namespace rdp_peer
