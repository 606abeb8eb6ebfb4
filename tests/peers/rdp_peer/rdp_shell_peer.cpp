// The RDP server a remote-application session talks to, as a test peer: a
// TLS-only server on the stock FreeRDP server library that paints a
// coordinate-coded screen as surface bits, opens the private static channels,
// runs a clipboard server and plays a script of shell messages, recording
// everything the client sends. Written from the message tables alone; it links
// no code of the suite.
//
//   rdp_shell_peer --cert C --key K --port-file P --record R [--script S]
//
// It listens on 127.0.0.1 at a free port, writes the port to P once it
// listens, and serves one client after the other until it is ended.
//
// Record (JSON lines, flushed per line):
//   {"event":"connected","width":W,"height":H,"joined":["MvS2Cvc",...]}
//   {"event":"screen","tiles":N}
//   {"event":"sent","channel":C,"type":T,"bytes":N}
//   {"event":"recv","channel":C,"type":T,"hwnd":H,"length":L,"bytes":N,"body":"HEX"}
//   {"event":"cliprdr","what":...}   (see rdp_cliprdr_side.h)
//   {"event":"mouse","flags":F,"x":X,"y":Y}  (extended buttons: "xmouse")
//   {"event":"key","flags":F,"code":C}       (Unicode keys: "unicode")
//   {"event":"sync","flags":F}
//   {"event":"disp_caps"}  (display control offered to the client)
//   {"event":"disp_layout","monitors":N,"index":I,"width":W,...}  (one per monitor)
//   {"event":"resized","width":W,"height":H}
//   {"event":"closed"}
//
// Script lines ('#' starts a comment), played once per connection after the
// client is active:
//   send CHANNEL TYPE HWND [len=N] FIELD...   one shell message; the header's
//        type (u16), hwnd (u32) and length (u32, the body size unless len=
//        gives another) go big-endian, then the body fields in order:
//        u8:N u16:N u32:N i32:N (big-endian), le16:N le32:N (little-endian),
//        str:SIZE:TEXT (zero-padded to SIZE), fill:SIZE:BYTE, hex:HEX,
//        repeat:SIZE:HEX (SIZE bytes of the pattern HEX over and over),
//        from:TYPE:OFFSET:SIZE (SIZE bytes at OFFSET of the body of the last
//        message of TYPE the client sent, zeros before one came)
//   raw CHANNEL HEX                           bytes as they stand
//   wait CHANNEL TYPE [COUNT]                 until the client sent COUNT
//                                             (default 1) messages of TYPE
//                                             (CHANNEL "input": pointer
//                                             events whose flags are TYPE)
//   close                                     disconnect the client
//   opaque X Y W H COLOUR                     one opaque-rectangle drawing
//                                             order (COLOUR as the order
//                                             carries it: red in the low byte)
//   bitmap X Y W H RGB                        one uncompressed bitmap update of
//                                             a single colour (0xRRGGBB)
//   resize WIDTH HEIGHT                       change the client's desktop size
//   clip_...                                  the clipboard's (rdp_cliprdr_side.h)
// Numbers take C's prefixes (0x.., 0..). CHANNEL is a channel name.

#include <arpa/inet.h>
#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/codec/color.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/settings.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rdp_cliprdr_side.h"
#include "rdp_peer_disp.h"

namespace {

const char* const kChannels[] = {"MvS2Cvc", "MvC2Svc", "MvPrS2C", "MvDUSB"};
// The largest virtual channel chunk a server may announce.
constexpr UINT32 kLargestChunk = 16256;

struct Options {
    std::string cert, key, portFile, record, script;
};
Options g_options;
std::mutex g_recordMutex;
std::atomic<bool> g_stop{false};
std::atomic<int> g_serving{0};

void Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    FILE* f = fopen(g_options.record.c_str(), "a");
    if (f != nullptr) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

std::string Hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool ParseNumber(const std::string& text, unsigned long long* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    *value = static_cast<unsigned long long>(v);
    return true;
}

bool ParseHex(const std::string& hex, std::vector<uint8_t>* out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned long long v = 0;
        if (!ParseNumber("0x" + hex.substr(i, 2), &v)) {
            return false;
        }
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

void PutBig(std::vector<uint8_t>* out, unsigned long long v, int size) {
    for (int i = size - 1; i >= 0; i--) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void PutLittle(std::vector<uint8_t>* out, unsigned long long v, int size) {
    for (int i = 0; i < size; i++) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// One body field of a script line.
bool EncodeField(const std::string& field, std::vector<uint8_t>* body) {
    size_t colon = field.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string kind = field.substr(0, colon);
    const std::string rest = field.substr(colon + 1);
    unsigned long long v = 0;
    if (kind == "hex") {
        return ParseHex(rest, body);
    }
    if (kind == "repeat") {
        size_t second = rest.find(':');
        unsigned long long size = 0;
        std::vector<uint8_t> pattern;
        if (second == std::string::npos || !ParseNumber(rest.substr(0, second), &size) ||
            !ParseHex(rest.substr(second + 1), &pattern) || pattern.empty()) {
            return false;
        }
        for (unsigned long long i = 0; i < size; i++) {
            body->push_back(pattern[i % pattern.size()]);
        }
        return true;
    }
    if (kind == "str" || kind == "fill") {
        size_t second = rest.find(':');
        unsigned long long size = 0;
        if (second == std::string::npos || !ParseNumber(rest.substr(0, second), &size)) {
            return false;
        }
        std::string value = rest.substr(second + 1);
        if (kind == "str") {
            for (size_t i = 0; i < size; i++) {
                body->push_back(i < value.size() ? static_cast<uint8_t>(value[i]) : 0);
            }
            return true;
        }
        if (!ParseNumber(value, &v)) {
            return false;
        }
        body->insert(body->end(), size, static_cast<uint8_t>(v));
        return true;
    }
    if (!ParseNumber(rest, &v)) {
        return false;
    }
    static const std::map<std::string, std::pair<int, bool>> widths = {
        {"u8", {1, true}},  {"u16", {2, true}},   {"u32", {4, true}},
        {"i32", {4, true}}, {"le16", {2, false}}, {"le32", {4, false}},
    };
    auto it = widths.find(kind);
    if (it == widths.end()) {
        return false;
    }
    if (it->second.second) {
        PutBig(body, v, it->second.first);
    } else {
        PutLittle(body, v, it->second.first);
    }
    return true;
}

// A field filled when its message goes out, from what the client sent last:
// how a reply carries what only the client knows, such as a start's key.
struct EchoField {
    size_t at = 0;  // in the whole message
    unsigned long long type = 0, offset = 0, size = 0;
};

std::mutex g_echoMutex;
std::map<unsigned, std::vector<uint8_t>> g_lastBodies;  // by type

bool ParseEchoField(const std::string& field, size_t at, std::vector<EchoField>* echoes,
                    std::vector<uint8_t>* body) {
    std::istringstream parts(field.substr(5));
    std::string type, offset, size;
    EchoField echo;
    echo.at = at;
    if (!std::getline(parts, type, ':') || !std::getline(parts, offset, ':') ||
        !std::getline(parts, size) || !ParseNumber(type, &echo.type) ||
        !ParseNumber(offset, &echo.offset) || !ParseNumber(size, &echo.size) || echo.size > 4096) {
        return false;
    }
    body->insert(body->end(), echo.size, 0);
    echoes->push_back(echo);
    return true;
}

void KeepLastBody(unsigned type, const uint8_t* body, size_t size) {
    std::lock_guard<std::mutex> lock(g_echoMutex);
    g_lastBodies[type].assign(body, body + size);
}

std::vector<uint8_t> WithEchoes(std::vector<uint8_t> bytes, const std::vector<EchoField>& echoes) {
    std::lock_guard<std::mutex> lock(g_echoMutex);
    for (const EchoField& echo : echoes) {
        const std::vector<uint8_t>& last = g_lastBodies[static_cast<unsigned>(echo.type)];
        for (size_t i = 0; i < echo.size && echo.offset + i < last.size(); i++) {
            bytes[echo.at + i] = last[echo.offset + i];
        }
    }
    return bytes;
}

struct Step {
    std::string verb, channel;
    unsigned long long type = 0, count = 1;
    std::vector<uint8_t> bytes;
    std::vector<EchoField> echoes;
    std::vector<unsigned long long> numbers;
    std::vector<std::string> words;  // a clipboard line
};

bool ParseNumbers(const std::vector<std::string>& words, size_t from,
                  std::vector<unsigned long long>* out) {
    for (size_t i = from; i < words.size(); i++) {
        unsigned long long v = 0;
        if (!ParseNumber(words[i], &v)) {
            return false;
        }
        out->push_back(v);
    }
    return true;
}

bool LoadScript(const std::string& path, std::vector<Step>* steps) {
    if (path.empty()) {
        return true;
    }
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "rdp_shell_peer: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        if (w.empty()) {
            continue;
        }
        Step step;
        step.verb = w[0];
        bool ok = false;
        if (CliprdrIsScriptLine(w, &ok)) {
            step.words = w;
        } else if (w[0] == "close") {
            ok = w.size() == 1;
        } else if (w[0] == "opaque") {
            ok = w.size() == 6 && ParseNumbers(w, 1, &step.numbers);
        } else if (w[0] == "bitmap") {
            ok = w.size() == 6 && ParseNumbers(w, 1, &step.numbers) && step.numbers[2] > 0 &&
                 step.numbers[3] > 0 && step.numbers[2] * step.numbers[3] <= 64 * 64;
        } else if (w[0] == "resize") {
            ok = w.size() == 3 && ParseNumber(w[1], &step.type) && ParseNumber(w[2], &step.count);
        } else if (w[0] == "raw") {
            ok = w.size() == 3 && ParseHex(w[2], &step.bytes);
            step.channel = ok ? w[1] : "";
        } else if (w[0] == "wait") {
            ok = (w.size() == 3 || w.size() == 4) && ParseNumber(w[2], &step.type) &&
                 (w.size() == 3 || ParseNumber(w[3], &step.count));
            step.channel = ok ? w[1] : "";
        } else if (w[0] == "send" && w.size() >= 4) {
            unsigned long long hwnd = 0, length = 0;
            bool lengthGiven = false;
            std::vector<uint8_t> body;
            ok = ParseNumber(w[2], &step.type) && ParseNumber(w[3], &hwnd);
            for (size_t i = 4; ok && i < w.size(); i++) {
                if (w[i].rfind("len=", 0) == 0) {
                    lengthGiven = ParseNumber(w[i].substr(4), &length);
                    ok = lengthGiven;
                } else if (w[i].rfind("from:", 0) == 0) {
                    ok = ParseEchoField(w[i], 10 + body.size(), &step.echoes, &body);
                } else {
                    ok = EncodeField(w[i], &body);
                }
            }
            step.channel = w[1];
            PutBig(&step.bytes, step.type, 2);
            PutBig(&step.bytes, hwnd, 4);
            PutBig(&step.bytes, lengthGiven ? length : body.size(), 4);
            step.bytes.insert(step.bytes.end(), body.begin(), body.end());
        }
        if (!ok) {
            fprintf(stderr, "rdp_shell_peer: script line %d not understood: %s\n", number,
                    line.c_str());
            return false;
        }
        steps->push_back(step);
    }
    return true;
}

struct PeerContext {
    rdpContext base;  // first: FreeRDP allocates and hands out this record
    HANDLE vcm;
    HANDLE channels[4];
    CliprdrSide* cliprdr;
    bool activated;
    bool screenSent;
    std::mutex* mutex;
    std::map<std::string, std::map<unsigned, int>>* received;  // channel -> type -> count
};

// The pixel at (x, y) carries its own coordinates: blue the low byte of x,
// green the low byte of y, red the high nibbles of x (low) and y (high).
void CodedPixel(uint32_t x, uint32_t y, uint8_t* bgra) {
    bgra[0] = static_cast<uint8_t>(x & 0xFF);
    bgra[1] = static_cast<uint8_t>(y & 0xFF);
    bgra[2] = static_cast<uint8_t>(((x >> 8) & 0x0F) | (((y >> 8) & 0x0F) << 4));
    bgra[3] = 0xFF;
}

bool SendScreen(freerdp_peer* client) {
    rdpSettings* settings = client->settings;
    rdpUpdate* update = client->update;
    const uint32_t width = settings->DesktopWidth;
    const uint32_t height = settings->DesktopHeight;
    // Small enough for any client's reassembly limit of fast-path updates.
    const uint32_t tile = 32;
    std::vector<uint8_t> data(tile * tile * 4);
    SURFACE_FRAME_MARKER marker{};
    marker.frameAction = SURFACECMD_FRAMEACTION_BEGIN;
    marker.frameId = 1;
    update->SurfaceFrameMarker(update->context, &marker);
    int tiles = 0;
    for (uint32_t top = 0; top < height; top += tile) {
        for (uint32_t left = 0; left < width; left += tile) {
            const uint32_t w = std::min(tile, width - left);
            const uint32_t h = std::min(tile, height - top);
            // Rows go bottom-up, as uncompressed surface bits are drawn.
            for (uint32_t row = 0; row < h; row++) {
                for (uint32_t col = 0; col < w; col++) {
                    CodedPixel(left + col, top + row, &data[((h - 1 - row) * w + col) * 4]);
                }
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
            cmd.bmp.bitmapDataLength = w * h * 4;
            cmd.bmp.bitmapData = data.data();
            if (!update->SurfaceBits(update->context, &cmd)) {
                return false;
            }
            tiles++;
        }
    }
    marker.frameAction = SURFACECMD_FRAMEACTION_END;
    update->SurfaceFrameMarker(update->context, &marker);
    Record("{\"event\":\"screen\",\"tiles\":" + std::to_string(tiles) + "}");
    return true;
}

// An opaque rectangle as a primary drawing order, in an update of its own.
bool SendOpaqueRect(freerdp_peer* client, const std::vector<unsigned long long>& n) {
    rdpUpdate* update = client->update;
    OPAQUE_RECT_ORDER order{};
    order.nLeftRect = static_cast<INT32>(n[0]);
    order.nTopRect = static_cast<INT32>(n[1]);
    order.nWidth = static_cast<INT32>(n[2]);
    order.nHeight = static_cast<INT32>(n[3]);
    order.color = static_cast<UINT32>(n[4]);
    update->BeginPaint(update->context);
    const bool ok = update->primary->OpaqueRect(update->context, &order);
    update->EndPaint(update->context);
    Record(std::string("{\"event\":\"order\",\"kind\":\"opaque\",\"ok\":") +
           (ok ? "true" : "false") + "}");
    return ok;
}

// A one-colour bitmap update, uncompressed at 32 bits a pixel.
bool SendBitmap(freerdp_peer* client, const std::vector<unsigned long long>& n) {
    rdpUpdate* update = client->update;
    const UINT32 width = static_cast<UINT32>(n[2]);
    const UINT32 height = static_cast<UINT32>(n[3]);
    std::vector<BYTE> pixels;
    for (UINT32 i = 0; i < width * height; i++) {
        pixels.insert(pixels.end(), {static_cast<BYTE>(n[4]), static_cast<BYTE>(n[4] >> 8),
                                     static_cast<BYTE>(n[4] >> 16), 0xFF});
    }
    BITMAP_DATA data{};
    data.destLeft = static_cast<UINT32>(n[0]);
    data.destTop = static_cast<UINT32>(n[1]);
    data.destRight = data.destLeft + width - 1;
    data.destBottom = data.destTop + height - 1;
    data.width = width;
    data.height = height;
    data.bitsPerPixel = 32;
    data.bitmapLength = static_cast<UINT32>(pixels.size());
    data.bitmapDataStream = pixels.data();
    BITMAP_UPDATE bitmaps{};
    bitmaps.count = 1;
    bitmaps.number = 1;
    bitmaps.rectangles = &data;
    bitmaps.skipCompression = TRUE;
    const bool ok = update->BitmapUpdate(update->context, &bitmaps);
    Record(std::string("{\"event\":\"bitmap\",\"ok\":") + (ok ? "true" : "false") + "}");
    return ok;
}

int ChannelIndex(const std::string& name) {
    for (int i = 0; i < 4; i++) {
        if (name == kChannels[i]) {
            return i;
        }
    }
    return -1;
}

BOOL OnPostConnect(freerdp_peer* client) {
    PeerContext* ctx = reinterpret_cast<PeerContext*>(client->context);
    std::string joined;
    for (int i = 0; i < 4; i++) {
        if (WTSVirtualChannelManagerIsChannelJoined(ctx->vcm, kChannels[i])) {
            ctx->channels[i] = WTSVirtualChannelOpen(ctx->vcm, WTS_CURRENT_SESSION,
                                                     const_cast<LPSTR>(kChannels[i]));
            joined += std::string(joined.empty() ? "" : ",") + "\"" + kChannels[i] + "\"";
        }
    }
    ctx->cliprdr = CliprdrSideStart(ctx->vcm, client->context, Record, EncodeField);
    Record("{\"event\":\"connected\",\"width\":" + std::to_string(client->settings->DesktopWidth) +
           ",\"height\":" + std::to_string(client->settings->DesktopHeight) + ",\"joined\":[" +
           joined + "],\"cliprdr\":" + (ctx->cliprdr != nullptr ? "true" : "false") + "}");
    return TRUE;
}

BOOL RecordMouse(rdpInput* input, const char* what, UINT16 flags, UINT16 x, UINT16 y) {
    Record(std::string("{\"event\":\"") + what + "\",\"flags\":" + std::to_string(flags) +
           ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}");
    PeerContext* ctx = reinterpret_cast<PeerContext*>(input->context);
    std::lock_guard<std::mutex> lock(*ctx->mutex);
    (*ctx->received)["input"][flags]++;
    return TRUE;
}

BOOL OnMouse(rdpInput* input, UINT16 flags, UINT16 x, UINT16 y) {
    return RecordMouse(input, "mouse", flags, x, y);
}

BOOL OnExtendedMouse(rdpInput* input, UINT16 flags, UINT16 x, UINT16 y) {
    return RecordMouse(input, "xmouse", flags, x, y);
}

// Keyboard input, as the server's input handlers get it (fast-path flags are
// turned into the slow-path ones by the library).
BOOL RecordKey(const char* what, UINT16 flags, UINT16 code) {
    Record(std::string("{\"event\":\"") + what + "\",\"flags\":" + std::to_string(flags) +
           ",\"code\":" + std::to_string(code) + "}");
    return TRUE;
}

BOOL OnKeyboard(rdpInput*, UINT16 flags, UINT16 code) {
    return RecordKey("key", flags, code);
}

BOOL OnUnicodeKeyboard(rdpInput*, UINT16 flags, UINT16 code) {
    return RecordKey("unicode", flags, code);
}

BOOL OnSynchronize(rdpInput*, UINT32 flags) {
    Record("{\"event\":\"sync\",\"flags\":" + std::to_string(flags) + "}");
    return TRUE;
}

void RecordKeyboard(rdpInput* input) {
    input->KeyboardEvent = OnKeyboard;
    input->UnicodeKeyboardEvent = OnUnicodeKeyboard;
    input->SynchronizeEvent = OnSynchronize;
}

// The client is told the largest chunk a server may announce, for what it
// sends: FreeRDP's server grows its reassembly buffer chunk by chunk, and
// under AddressSanitizer every growth copies the whole buffer, so that a few
// MiB of clipboard data in 1600-byte chunks kept this peer busy for most of a
// minute, longer on a loaded machine. What this peer sends stays in chunks of
// 1600, so that the client's reassembly is still exercised.
BOOL OnCapabilities(freerdp_peer* client) {
    return freerdp_settings_set_uint32(client->settings, FreeRDP_VirtualChannelChunkSize,
                                       kLargestChunk);
}

BOOL OnActivate(freerdp_peer* client) {
    PeerContext* ctx = reinterpret_cast<PeerContext*>(client->context);
    if (!freerdp_settings_set_uint32(client->settings, FreeRDP_VirtualChannelChunkSize,
                                     CHANNEL_CHUNK_LENGTH)) {
        return FALSE;
    }
    ctx->activated = true;
    ctx->screenSent = false;
    return TRUE;
}

// Takes every whole message waiting on one channel into the record.
bool DrainChannel(PeerContext* ctx, int index) {
    HANDLE channel = ctx->channels[index];
    for (;;) {
        ULONG size = 0;
        // A read with no room reports the size of the next message.
        if (!WTSVirtualChannelRead(channel, 0, nullptr, 0, &size)) {
            return true;
        }
        if (size == 0) {
            return true;
        }
        std::vector<uint8_t> buffer(size);
        ULONG got = 0;
        if (!WTSVirtualChannelRead(channel, 0, reinterpret_cast<PCHAR>(buffer.data()), size,
                                   &got)) {
            return false;
        }
        unsigned type = got >= 2 ? (buffer[0] << 8) | buffer[1] : 0xFFFFFFFF;
        unsigned long hwnd = 0, length = 0;
        if (got >= 10) {
            hwnd = (static_cast<unsigned long>(buffer[2]) << 24) | (buffer[3] << 16) |
                   (buffer[4] << 8) | buffer[5];
            length = (static_cast<unsigned long>(buffer[6]) << 24) | (buffer[7] << 16) |
                     (buffer[8] << 8) | buffer[9];
        }
        const size_t bodyStart = got >= 10 ? 10 : got;
        Record(std::string("{\"event\":\"recv\",\"channel\":\"") + kChannels[index] +
               "\",\"type\":" + std::to_string(type) + ",\"hwnd\":" + std::to_string(hwnd) +
               ",\"length\":" + std::to_string(length) + ",\"bytes\":" + std::to_string(got) +
               ",\"body\":\"" + Hex(buffer.data() + bodyStart, got - bodyStart) + "\"}");
        KeepLastBody(type, buffer.data() + bodyStart, got - bodyStart);
        std::lock_guard<std::mutex> lock(*ctx->mutex);
        (*ctx->received)[kChannels[index]][type]++;
    }
}

void ServeClient(freerdp_peer* client, const std::vector<Step>& script) {
    client->ContextSize = sizeof(PeerContext);
    if (!freerdp_peer_context_new(client)) {
        freerdp_peer_free(client);
        return;
    }
    PeerContext* ctx = reinterpret_cast<PeerContext*>(client->context);
    std::mutex mutex;
    std::map<std::string, std::map<unsigned, int>> received;
    ctx->mutex = &mutex;
    ctx->received = &received;
    rdpSettings* settings = client->settings;
    freerdp_settings_set_string(settings, FreeRDP_CertificateFile, g_options.cert.c_str());
    freerdp_settings_set_string(settings, FreeRDP_PrivateKeyFile, g_options.key.c_str());
    freerdp_settings_set_string(settings, FreeRDP_RdpKeyFile, g_options.key.c_str());
    freerdp_settings_set_bool(settings, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(settings, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(settings, FreeRDP_NlaSecurity, FALSE);
    freerdp_settings_set_uint32(settings, FreeRDP_EncryptionLevel,
                                ENCRYPTION_LEVEL_CLIENT_COMPATIBLE);
    freerdp_settings_set_bool(settings, FreeRDP_RemoteFxCodec, FALSE);
    freerdp_settings_set_bool(settings, FreeRDP_NSCodec, FALSE);
    freerdp_settings_set_bool(settings, FreeRDP_SurfaceCommandsEnabled, TRUE);
    freerdp_settings_set_bool(settings, FreeRDP_FrameMarkerCommandEnabled, TRUE);
    freerdp_settings_set_uint32(settings, FreeRDP_ColorDepth, 32);
    freerdp_settings_set_bool(settings, FreeRDP_RefreshRect, TRUE);
    freerdp_settings_set_bool(settings, FreeRDP_SuppressOutput, TRUE);
    client->Capabilities = OnCapabilities;
    client->PostConnect = OnPostConnect;
    client->Activate = OnActivate;
    client->input->MouseEvent = OnMouse;
    client->input->ExtendedMouseEvent = OnExtendedMouse;
    RecordKeyboard(client->input);
    ctx->vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context));
    if (ctx->vcm == nullptr || ctx->vcm == INVALID_HANDLE_VALUE || !client->Initialize(client)) {
        freerdp_peer_context_free(client);
        freerdp_peer_free(client);
        return;
    }
    auto disp = std::make_unique<rdp_peer::DispServer>(ctx->vcm, Record);
    size_t next = 0;
    bool closing = false;
    while (!g_stop && !closing) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count = client->GetEventHandles(client, handles, 32);
        if (count == 0) {
            break;
        }
        handles[count++] = WTSVirtualChannelManagerGetEventHandle(ctx->vcm);
        WaitForMultipleObjects(count, handles, FALSE, 50);
        if (!client->CheckFileDescriptor(client) ||
            !WTSVirtualChannelManagerCheckFileDescriptor(ctx->vcm)) {
            break;
        }
        if (!ctx->activated) {
            continue;
        }
        if (!ctx->screenSent) {
            ctx->screenSent = true;
            if (!SendScreen(client)) {
                break;
            }
        }
        for (int i = 0; i < 4; i++) {
            if (ctx->channels[i] != nullptr && !DrainChannel(ctx, i)) {
                closing = true;
            }
        }
        if (!disp->Poll()) {
            closing = true;
        }
        // Plays the script as far as it can go now.
        while (!closing && next < script.size()) {
            const Step& step = script[next];
            if (step.verb == "close") {
                closing = true;
                next++;
                break;
            }
            if (step.verb == "resize") {
                const bool resized = rdp_peer::ResizeDesktop(client, static_cast<UINT32>(step.type),
                                                             static_cast<UINT32>(step.count));
                Record(std::string("{\"event\":\"") + (resized ? "resized" : "resize_failed") +
                       "\",\"width\":" + std::to_string(step.type) +
                       ",\"height\":" + std::to_string(step.count) + "}");
                next++;
                continue;
            }
            if (step.verb == "opaque" || step.verb == "bitmap") {
                if (step.verb == "opaque") {
                    SendOpaqueRect(client, step.numbers);
                } else {
                    SendBitmap(client, step.numbers);
                }
                next++;
                continue;
            }
            if (!step.words.empty()) {
                if (!CliprdrPlay(ctx->cliprdr, step.words)) {
                    break;
                }
                next++;
                continue;
            }
            if (step.verb == "wait") {
                std::lock_guard<std::mutex> lock(mutex);
                if (received[step.channel][static_cast<unsigned>(step.type)] <
                    static_cast<int>(step.count)) {
                    break;
                }
                next++;
                continue;
            }
            int index = ChannelIndex(step.channel);
            ULONG written = 0;
            std::vector<uint8_t> bytes = WithEchoes(step.bytes, step.echoes);
            if (index < 0 || ctx->channels[index] == nullptr ||
                !WTSVirtualChannelWrite(ctx->channels[index], reinterpret_cast<PCHAR>(bytes.data()),
                                        static_cast<ULONG>(bytes.size()), &written)) {
                Record("{\"event\":\"send_failed\",\"channel\":\"" + step.channel + "\"}");
            } else {
                Record("{\"event\":\"sent\",\"channel\":\"" + step.channel +
                       "\",\"type\":" + std::to_string(step.type) +
                       ",\"bytes\":" + std::to_string(step.bytes.size()) + "}");
            }
            next++;
        }
    }
    CliprdrSideStop(ctx->cliprdr);
    for (HANDLE channel : ctx->channels) {
        if (channel != nullptr) {
            WTSVirtualChannelClose(channel);
        }
    }
    disp.reset();
    client->Disconnect(client);
    WTSCloseServer(ctx->vcm);
    Record("{\"event\":\"closed\"}");
    freerdp_peer_context_free(client);
    freerdp_peer_free(client);
}

std::vector<Step> g_script;

BOOL OnPeerAccepted(freerdp_listener*, freerdp_peer* client) {
    g_serving++;
    std::thread([client] {
        ServeClient(client, g_script);
        g_serving--;
    }).detach();
    return TRUE;
}

int Listen(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

void OnSignal(int) {
    g_stop = true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--cert") {
            g_options.cert = value;
        } else if (name == "--key") {
            g_options.key = value;
        } else if (name == "--port-file") {
            g_options.portFile = value;
        } else if (name == "--record") {
            g_options.record = value;
        } else if (name == "--script") {
            g_options.script = value;
        }
    }
    if (g_options.cert.empty() || g_options.key.empty() || g_options.portFile.empty() ||
        g_options.record.empty()) {
        fprintf(stderr,
                "usage: rdp_shell_peer --cert C --key K --port-file P --record R "
                "[--script S]\n");
        return 2;
    }
    if (!LoadScript(g_options.script, &g_script)) {
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
    freerdp_listener* listener = freerdp_listener_new();
    int port = 0;
    int fd = Listen(&port);
    if (listener == nullptr || fd < 0 || !listener->OpenFromSocket(listener, fd)) {
        fprintf(stderr, "rdp_shell_peer: cannot listen\n");
        return 1;
    }
    listener->PeerAccepted = OnPeerAccepted;
    const std::string temporary = g_options.portFile + ".tmp";
    {
        std::ofstream out(temporary);
        out << port << "\n";
    }
    rename(temporary.c_str(), g_options.portFile.c_str());
    while (!g_stop) {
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
    listener->Close(listener);
    freerdp_listener_free(listener);
    // Serving threads see the stop within one wait of theirs.
    for (int i = 0; i < 300 && g_serving > 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
