/*
 * Runs the server side of the RDP clipboard channel for a scripted test peer. CliprdrSideStart
 * creates FreeRDP's cliprdr server context, hangs a CliprdrSide on its custom pointer and installs
 * callbacks; each callback turns one client message into a JSON record and bumps a count per event
 * name. CliprdrPlay runs script lines: clip_offer replaces the table that later client data
 * requests are answered from, request verbs send through the server context, and wait verbs only
 * read what the callbacks stored. The mutex guards the fields that both the callbacks and
 * CliprdrPlay touch. CliprdrPlay relies on CliprdrIsScriptLine having passed the line, since it
 * reads words[1] and parsed numbers without checking them.
 */
#include "rdp_cliprdr_side.h"

#include <freerdp/channels/wtsvc.h>
#include <freerdp/server/cliprdr.h>

#include <unistd.h>

#include <map>
#include <mutex>

// Per-connection state owned by CliprdrSideStart's caller and freed by CliprdrSideStop; the
// callbacks reach it through server->custom.
struct CliprdrSide {
    CliprdrServerContext* server = nullptr;
    CliprdrRecordFn record = nullptr;
    CliprdrEncodeFn encode = nullptr;
    std::mutex mutex;
    // Format id to the bytes sent back when the client asks for that format; a missing id is
    // answered with CB_RESPONSE_FAIL. Each clip_offer replaces the whole map.
    std::map<uint32_t, std::vector<uint8_t>> offered;
    // Read by clip_wait; an entry counts the records emitted under that name.
    std::map<std::string, int> seen;  // what -> count
    // Every format id list the client announced, in arrival order and never cleared, so
    // clip_wait_list matches any earlier list, not only the latest.
    std::vector<std::vector<uint32_t>> lists;
    // Set by clip_hold; while true, OnDataRequest queues format ids in held instead of answering.
    bool holding = false;
    std::vector<uint32_t> held;  // data requests not answered yet
};

namespace {

// HexOf stops after this many bytes, so a body holds at most 8192 hex digits while "length" still
// reports the full size.
constexpr size_t kBodyLimit = 4096;

CliprdrSide* SideOf(CliprdrServerContext* context) {
    return static_cast<CliprdrSide*>(context->custom);
}

// Two uppercase hex digits per byte, e.g. {0x0A, 0xFF} gives "0AFF"; null data gives an empty
// string whatever size says.
std::string HexOf(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; data != nullptr && i < size && i < kBodyLimit; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// Backslash-escapes quotes and backslashes and turns bytes below 0x20 into '?', so a newline in a
// format name cannot split the record line; bytes from 0x80 up pass through unchanged.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    }
    return out + "\"";
}

// The record is written before the count is raised, so once clip_wait sees a count its record line
// has already been emitted.
void Note(CliprdrSide* side, const std::string& what, const std::string& rest) {
    side->record("{\"event\":\"cliprdr\",\"what\":\"" + what + "\"" + rest + "}");
    std::lock_guard<std::mutex> lock(side->mutex);
    side->seen[what]++;
}

// Only the first capability set is read, and only when it is the general set; otherwise the flags
// are recorded as 0.
UINT OnCapabilities(CliprdrServerContext* context, const CLIPRDR_CAPABILITIES* capabilities) {
    uint32_t flags = 0;
    if (capabilities->cCapabilitiesSets > 0 && capabilities->capabilitySets != nullptr &&
        capabilities->capabilitySets[0].capabilitySetType == CB_CAPSTYPE_GENERAL) {
        flags =
            reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(capabilities->capabilitySets)
                ->generalFlags;
    }
    Note(SideOf(context), "capabilities", ",\"flags\":" + std::to_string(flags));
    return CHANNEL_RC_OK;
}

// Stores the ids for clip_wait_list, records the list (a null name prints as null), then always
// acknowledges it with CB_RESPONSE_OK.
UINT OnFormatList(CliprdrServerContext* context, const CLIPRDR_FORMAT_LIST* list) {
    CliprdrSide* side = SideOf(context);
    std::string ids, names;
    std::vector<uint32_t> offered;
    for (uint32_t i = 0; i < list->numFormats; i++) {
        const CLIPRDR_FORMAT& f = list->formats[i];
        ids += (i > 0 ? "," : "") + std::to_string(f.formatId);
        names += (i > 0 ? "," : "") + (f.formatName != nullptr ? Quoted(f.formatName) : "null");
        offered.push_back(f.formatId);
    }
    {
        std::lock_guard<std::mutex> lock(side->mutex);
        side->lists.push_back(offered);
    }
    Note(side, "format_list",
         ",\"formats\":" + std::to_string(list->numFormats) + ",\"ids\":[" + ids + "],\"names\":[" +
             names + "]");
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.msgType = CB_FORMAT_LIST_RESPONSE;
    response.msgFlags = CB_RESPONSE_OK;
    return context->ServerFormatListResponse(context, &response);
}

UINT OnFormatListResponse(CliprdrServerContext* context,
                          const CLIPRDR_FORMAT_LIST_RESPONSE* response) {
    Note(SideOf(context), "format_list_response",
         std::string(",\"ok\":") + ((response->msgFlags & CB_RESPONSE_OK) ? "true" : "false"));
    return CHANNEL_RC_OK;
}

// Copies the offered bytes under the lock and sends outside it. An offered but empty format is
// answered OK with length 0 and a null pointer; an unknown one fails with length 0.
UINT AnswerDataRequest(CliprdrSide* side, uint32_t formatId) {
    CliprdrServerContext* context = side->server;
    std::vector<uint8_t> data;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(side->mutex);
        auto it = side->offered.find(formatId);
        if (it != side->offered.end()) {
            data = it->second;
            found = true;
        }
    }
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.msgType = CB_FORMAT_DATA_RESPONSE;
    response.msgFlags = found ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    response.dataLen = found ? static_cast<UINT32>(data.size()) : 0;
    response.requestedFormatData = found && !data.empty() ? data.data() : nullptr;
    return context->ServerFormatDataResponse(context, &response);
}

// The request is recorded before the hold check, so clip_wait data_request also counts requests
// that are still held.
UINT OnDataRequest(CliprdrServerContext* context, const CLIPRDR_FORMAT_DATA_REQUEST* request) {
    CliprdrSide* side = SideOf(context);
    Note(side, "data_request", ",\"format\":" + std::to_string(request->requestedFormatId));
    {
        std::lock_guard<std::mutex> lock(side->mutex);
        // Queued ids are answered in arrival order by the next clip_hold or clip_release, using
        // the offered table as it is then.
        if (side->holding) {
            side->held.push_back(request->requestedFormatId);
            return CHANNEL_RC_OK;
        }
    }
    return AnswerDataRequest(side, request->requestedFormatId);
}

// Builds the shared ok/length/body fields; length is the full length even when HexOf cuts the body
// short.
std::string Answer(bool ok, const uint8_t* data, size_t length) {
    return std::string(",\"ok\":") + (ok ? "true" : "false") +
           ",\"length\":" + std::to_string(length) + ",\"body\":\"" + HexOf(data, length) + "\"";
}

UINT OnDataResponse(CliprdrServerContext* context, const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
    Note(SideOf(context), "data",
         Answer((response->msgFlags & CB_RESPONSE_OK) != 0, response->requestedFormatData,
                response->dataLen));
    return CHANNEL_RC_OK;
}

UINT OnContentsResponse(CliprdrServerContext* context,
                        const CLIPRDR_FILE_CONTENTS_RESPONSE* response) {
    Note(SideOf(context), "contents",
         ",\"stream\":" + std::to_string(response->streamId) +
             Answer((response->msgFlags & CB_RESPONSE_OK) != 0, response->requestedData,
                    response->cbRequested));
    return CHANNEL_RC_OK;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal; the whole text must be consumed, so "12x"
// fails, and an empty or out-of-range text fails through the caught exception.
bool Number(const std::string& text, unsigned long long* value) {
    try {
        size_t used = 0;
        *value = std::stoull(text, &used, 0);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// For "utf16:" each byte becomes that byte followed by a zero byte, '_' maps to a space, and two
// zero bytes end it: "utf16:a_b" gives 61 00 20 00 62 00 00 00. Any other field goes to the encode
// callback.
bool Data(CliprdrSide* side, const std::string& field, std::vector<uint8_t>* out) {
    if (field.rfind("utf16:", 0) == 0) {
        for (char c : field.substr(6)) {
            out->push_back(static_cast<uint8_t>(c == '_' ? ' ' : c));
            out->push_back(0);
        }
        out->push_back(0);
        out->push_back(0);
        return true;
    }
    return side->encode(field, out);
}

// Reads FORMAT DATA pairs after the verb; "13/Name" gives id 13 and name "Name", "13" gives a null
// name. The pairs fill a local map, so a line that fails to parse leaves the previous offer in
// place. "none" skips the map entry, because operator[] sits behind the != "none" test.
bool Offer(CliprdrSide* side, const std::vector<std::string>& words) {
    std::vector<CLIPRDR_FORMAT> formats;
    std::vector<std::string> names;
    std::map<uint32_t, std::vector<uint8_t>> offered;
    names.reserve(words.size());
    for (size_t i = 1; i + 1 < words.size(); i += 2) {
        const std::string& format = words[i];
        const size_t slash = format.find('/');
        unsigned long long id = 0;
        if (!Number(format.substr(0, slash), &id) ||
            (words[i + 1] != "none" &&
             !Data(side, words[i + 1], &offered[static_cast<uint32_t>(id)]))) {
            return false;
        }
        names.push_back(slash == std::string::npos ? "" : format.substr(slash + 1));
        formats.push_back({static_cast<UINT32>(id), nullptr});
    }
    // Name pointers are taken only after names has stopped growing, since a push_back that
    // reallocates would move the strings behind earlier c_str pointers.
    for (size_t i = 0; i < formats.size(); i++) {
        formats[i].formatName = names[i].empty() ? nullptr : const_cast<char*>(names[i].c_str());
    }
    {
        std::lock_guard<std::mutex> lock(side->mutex);
        // The table is replaced before the list goes out, so a request sent in reply to this list
        // finds the new data.
        side->offered = offered;
    }
    CLIPRDR_FORMAT_LIST list{};
    list.msgType = CB_FORMAT_LIST;
    list.numFormats = static_cast<UINT32>(formats.size());
    list.formats = formats.empty() ? nullptr : formats.data();
    return side->server->ServerFormatList(side->server, &list) == CHANNEL_RC_OK;
}

// True only for exactly count numbers after the verb, e.g. count 4 needs five words.
bool Numbers(const std::vector<std::string>& words, size_t count,
             std::vector<unsigned long long>* out) {
    if (words.size() != count + 1) {
        return false;
    }
    out->resize(count);
    for (size_t i = 0; i < count; i++) {
        if (!Number(words[i + 1], &(*out)[i])) {
            return false;
        }
    }
    return true;
}

// "13,1" as its ids; "-" for none.
bool IdList(const std::string& text, std::vector<uint32_t>* ids) {
    if (text == "-") {
        return true;
    }
    // Splits on commas and keeps the order; an empty piece, as in "13,,1" or "13,", fails because
    // Number rejects "".
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        unsigned long long id = 0;
        if (!Number(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at),
                    &id)) {
            return false;
        }
        ids->push_back(static_cast<uint32_t>(id));
        if (comma == std::string::npos) {
            return true;
        }
        at = comma + 1;
    }
}

}  // namespace

// Returns null without allocating anything when the client has not joined "cliprdr".
CliprdrSide* CliprdrSideStart(HANDLE vcm, rdpContext* context, CliprdrRecordFn record,
                              CliprdrEncodeFn encode) {
    if (!WTSVirtualChannelManagerIsChannelJoined(vcm, "cliprdr")) {
        return nullptr;
    }
    auto* side = new CliprdrSide();
    side->record = record;
    side->encode = encode;
    side->server = cliprdr_server_context_new(vcm);
    if (side->server == nullptr) {
        delete side;
        return nullptr;
    }
    CliprdrServerContext* server = side->server;
    // Set before Start, because every callback finds the side through SideOf.
    server->custom = side;
    server->rdpcontext = context;
    server->useLongFormatNames = TRUE;
    server->streamFileClipEnabled = TRUE;
    server->fileClipNoFilePaths = TRUE;
    server->ClientCapabilities = OnCapabilities;
    server->ClientFormatList = OnFormatList;
    server->ClientFormatListResponse = OnFormatListResponse;
    server->ClientFormatDataRequest = OnDataRequest;
    server->ClientFormatDataResponse = OnDataResponse;
    server->ClientFileContentsResponse = OnContentsResponse;
    // On a failed start the context and the side are both freed, so the caller only ever holds a
    // started side or null.
    if (server->Start(server) != CHANNEL_RC_OK) {
        cliprdr_server_context_free(server);
        delete side;
        return nullptr;
    }
    return side;
}

// Stops the channel before freeing its context; the side must not be used afterwards. Null is
// ignored.
void CliprdrSideStop(CliprdrSide* side) {
    if (side == nullptr) {
        return;
    }
    side->server->Stop(side->server);
    cliprdr_server_context_free(side->server);
    delete side;
}

// Any word starting with "clip_" counts as a clipboard line, so an unknown clip_ verb is reported
// as invalid rather than passed on; *valid is only written when this returns true.
bool CliprdrIsScriptLine(const std::vector<std::string>& words, bool* valid) {
    if (words.empty() || words[0].rfind("clip_", 0) != 0) {
        return false;
    }
    const std::string& verb = words[0];
    std::vector<unsigned long long> numbers;
    // An odd word count means the verb plus whole pairs, so a bare clip_offer is valid and
    // announces an empty list.
    if (verb == "clip_offer") {
        *valid = words.size() % 2 == 1;
    } else if (verb == "clip_request") {
        *valid = Numbers(words, 1, &numbers);
    } else if (verb == "clip_wait_list") {
        std::vector<uint32_t> ids;
        *valid = words.size() == 2 && IdList(words[1], &ids);
    } else if (verb == "clip_contents") {
        *valid = Numbers(words, 4, &numbers);
    } else if (verb == "clip_hold" || verb == "clip_release") {
        *valid = words.size() == 1;
    } else if (verb == "clip_wait_file") {
        *valid = words.size() == 2;
    } else if (verb == "clip_wait") {
        unsigned long long count = 0;
        *valid = words.size() == 2 || (words.size() == 3 && Number(words[2], &count));
    } else {
        *valid = false;
    }
    return true;
}

// Wait verbs return false until their condition holds; every send verb returns true and records
// "sent" or "send_failed" instead. A null side makes each line a no-op that succeeds.
bool CliprdrPlay(CliprdrSide* side, const std::vector<std::string>& words) {
    if (side == nullptr) {
        return true;  // nothing to play on
    }
    const std::string& verb = words[0];
    std::vector<unsigned long long> n;
    if (verb == "clip_wait") {
        // Defaults to one record; the parse result is ignored because the line has already been
        // validated.
        unsigned long long count = 1;
        if (words.size() == 3) {
            Number(words[2], &count);
        }
        std::lock_guard<std::mutex> lock(side->mutex);
        return static_cast<unsigned long long>(side->seen[words[1]]) >= count;
    }
    if (verb == "clip_wait_list") {
        std::vector<uint32_t> ids;
        IdList(words[1], &ids);
        std::lock_guard<std::mutex> lock(side->mutex);
        for (const auto& list : side->lists) {
            if (list == ids) {
                return true;
            }
        }
        return false;
    }
    if (verb == "clip_wait_file") {
        return access(words[1].c_str(), F_OK) == 0;
    }
    // Both verbs hand over and answer whatever is queued; clip_hold then keeps holding later
    // requests, clip_release stops holding.
    if (verb == "clip_hold" || verb == "clip_release") {
        std::vector<uint32_t> held;
        {
            std::lock_guard<std::mutex> lock(side->mutex);
            side->holding = verb == "clip_hold";
            held.swap(side->held);
        }
        for (uint32_t formatId : held) {
            AnswerDataRequest(side, formatId);
        }
        return true;
    }
    bool sent = false;
    if (verb == "clip_offer") {
        sent = Offer(side, words);
    } else if (verb == "clip_request") {
        Numbers(words, 1, &n);
        CLIPRDR_FORMAT_DATA_REQUEST request{};
        request.msgType = CB_FORMAT_DATA_REQUEST;
        request.dataLen = 4;  // the server library sizes the message by it
        request.requestedFormatId = static_cast<UINT32>(n[0]);
        sent = side->server->ServerFormatDataRequest(side->server, &request) == CHANNEL_RC_OK;
    } else if (verb == "clip_contents") {
        Numbers(words, 4, &n);
        CLIPRDR_FILE_CONTENTS_REQUEST request{};
        request.msgType = CB_FILECONTENTS_REQUEST;
        request.dataLen = 24;
        request.streamId = static_cast<UINT32>(n[0]);
        request.listIndex = static_cast<UINT32>(n[1]);
        request.dwFlags = static_cast<UINT32>(n[2]);
        request.cbRequested = static_cast<UINT32>(n[3]);
        sent = side->server->ServerFileContentsRequest(side->server, &request) == CHANNEL_RC_OK;
    }
    // Reached by clip_offer, clip_request and clip_contents; an unexpected verb also ends here as
    // send_failed.
    side->record(std::string("{\"event\":\"") + (sent ? "sent" : "send_failed") +
                 "\",\"channel\":\"cliprdr\",\"verb\":\"" + verb + "\"}");
    return true;
}
