/*
 * Builds the remote-application request record, masks and unmasks records with the shared table,
 * and decodes the masked reply into WINSBC_REMOTEAPP_INFO. RAPP_BuildRequest lays out the plain
 * record and RAPP_MaskRecord masks it from offset 5. RAPP_ParseReply copies what arrived, unmasks
 * that copy from offset 5, and reads every field through ReplyReader, so bytes that never arrived
 * read as zero. RAPP_BuildInfoJson turns the decoded record into the JSON kept for lomacy.
 * RAPP_InfoJsonForLog masks the account, password and TWFID of such a text before it is logged.
 */
#include "RemoteAppProtocol.h"

#include <cstdlib>
#include <cstring>

#include "Torvin/BigEndian.h"
#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

// Shared with the VDC's SSL VPN service.
const unsigned char kMaskTable[16] = {0x5A, 0xC3, 0x17, 0x8E, 0x64, 0xF9, 0x2B, 0xD0,
                                      0x71, 0x0C, 0xB5, 0x48, 0xE2, 0x9F, 0x36, 0xAD};

// RAPP_MakeHeader copies only the first 12 characters into the header, so the terminator never
// reaches the wire.
const char kMagic[] = "_@RemoteApp@";  // 12 characters, sent without terminator

// The largest list that keeps the record's 16-bit length field right.
constexpr size_t kMaxListedApps = (0xFFFF - RAPP_HEADER_LEN - RAPP_REQUEST_BODY_FIXED_LEN) / 4;

// Offsets of the application record.
constexpr size_t kInfoOffset = RAPP_RECORD_HEAD_LEN + RAPP_HEADER_LEN;  // 31
// Offsets are relative to the application record's start (kInfoOffset). The fields follow one
// another: 22+363=385, 385+97=482, 482+260=742, 742+720=1462 and 1462+260=1722, which is where the
// optional second port begins (1722+2=1724, the record length).
struct TextField {
    size_t offset;
    size_t size;
    std::string WINSBC_REMOTEAPP_INFO::*member;
};
const TextField kTextFields[] = {
    {22, 363, &WINSBC_REMOTEAPP_INFO::User},           {385, 97, &WINSBC_REMOTEAPP_INFO::Pwd},
    {482, 260, &WINSBC_REMOTEAPP_INFO::AppPath},       {742, 720, &WINSBC_REMOTEAPP_INFO::AppParam},
    {1462, 260, &WINSBC_REMOTEAPP_INFO::AppDirectory},
};
constexpr size_t kNgs2portOffset = 1722;

// Reads the reply's bytes by absolute offset; a byte that did not arrive is 0.
class ReplyReader {
public:
    ReplyReader(const unsigned char* data, size_t length) : data_(data), length_(length) {}

    // Because an absent byte reads as 0, a BE16 or BE32 that straddles the end of the data gets
    // its missing low bytes as zero rather than reading past the buffer.
    uint8_t U8(size_t at) const { return at < length_ ? data_[at] : 0; }
    uint16_t BE16(size_t at) const { return static_cast<uint16_t>((U8(at) << 8) | U8(at + 1)); }
    uint32_t BE32(size_t at) const {
        return (static_cast<uint32_t>(U8(at)) << 24) | (static_cast<uint32_t>(U8(at + 1)) << 16) |
               (static_cast<uint32_t>(U8(at + 2)) << 8) | U8(at + 3);
    }
    // The text of a fixed field: up to its first NUL, never past the field
    // or past the bytes that arrived.
    std::string Text(size_t at, size_t size) const {
        if (at >= length_) {
            return std::string();
        }
        size_t available = std::min(size, length_ - at);
        const unsigned char* start = data_ + at;
        // The search is limited to `available`, so a field without a NUL is cut at its size or at
        // the last byte that arrived.
        const void* nul = memchr(start, 0, available);
        size_t n = nul != nullptr
                       ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - start)
                       : available;
        return std::string(reinterpret_cast<const char*>(start), n);
    }

private:
    const unsigned char* data_;
    size_t length_;
};

}  // namespace

// Zeroing first leaves bytes 16-17 zero, since no parameter writes them. The remaining fields go
// in big-endian at fixed offsets.
void RAPP_MakeHeader(REMOTEAPP_PACKET_HEADER* rph, uint16_t type, uint32_t bodyLength,
                     uint32_t value18, uint16_t value14) {
    if (rph == nullptr) {
        MV_FATAL("rph != NULL");
    }
    memset(rph->bytes, 0, sizeof(rph->bytes));
    memcpy(rph->bytes, kMagic, 12);
    torvin::PutBe16(rph->bytes + 12, type);
    torvin::PutBe16(rph->bytes + 14, value14);
    torvin::PutBe32(rph->bytes + 18, value18);
    torvin::PutBe32(rph->bytes + 22, bodyLength);
}

// Reads bytes 22-25 of the 26-byte header, so it never reads out of range.
uint32_t RAPP_HeaderBodyLength(const REMOTEAPP_PACKET_HEADER& rph) {
    return ReplyReader(rph.bytes, sizeof(rph.bytes)).BE32(22);
}

void RAPP_ResetMask(int* index) {
    if (index != nullptr) {
        *index = 0;
    }
}

// The &15 maps any incoming index into the table, and the position after the last byte is written
// back so chained calls continue one stream. Example: index 14 and length 3 use entries 14, 15 and
// 0, leaving *index at 1.
void RAPP_MaskData(int* index, unsigned char* buffer, int length) {
    if (index == nullptr || buffer == nullptr || length <= 0) {
        return;
    }
    int at = *index & 15;
    for (int i = 0; i < length; ++i) {
        buffer[i] ^= kMaskTable[at];
        at = (at + 1) % 16;
    }
    *index = at;
}

// Example with n=2 ids: the record is 59+8=67 bytes, the record head's length field is 67-5=62 and
// the header's body length is 28+8=36. Body bytes 0-1 stay zero from the assign.
bool RAPP_BuildRequest(int32_t resid, const std::string& twfid, const std::vector<int32_t>& ids,
                       std::vector<unsigned char>& record) {
    if (twfid.size() != RAPP_TWFID_LEN) {
        MV_LOGE("invalid twfid");
        return false;
    }
    // kMaxListedApps is (65535-26-28)/4=16370, which keeps 26+28+4n (the value written into the
    // 16-bit record-head length) at or below 65535. For n=16370 that value is 65534.
    if (ids.size() > kMaxListedApps) {
        MV_LOGE("too many remote applications for one request: %zu", ids.size());
        return false;
    }
    const size_t bodyLength = RAPP_REQUEST_BODY_FIXED_LEN + 4 * ids.size();
    record.assign(RAPP_REQUEST_FIXED_LEN + 4 * ids.size(), 0);
    unsigned char* p = record.data();
    // These three bytes and the length that follows form the record head, which RAPP_MaskRecord
    // leaves unmasked.
    p[0] = 23;
    p[1] = 3;
    p[2] = 1;
    torvin::PutBe16(p + 3, static_cast<uint16_t>(record.size() - RAPP_RECORD_HEAD_LEN));
    REMOTEAPP_PACKET_HEADER header;
    RAPP_MakeHeader(&header, RAPP_MSG_APP_INFO, static_cast<uint32_t>(bodyLength), 0, 1);
    memcpy(p + RAPP_RECORD_HEAD_LEN, header.bytes, RAPP_HEADER_LEN);
    unsigned char* body = p + RAPP_RECORD_HEAD_LEN + RAPP_HEADER_LEN;
    body[2] = 3;
    body[3] = 3;
    torvin::PutBe32(body + 4, static_cast<uint32_t>(resid));
    memcpy(body + 8, twfid.data(), RAPP_TWFID_LEN);
    torvin::PutBe32(body + 24, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) {
        torvin::PutBe32(body + 28 + 4 * i, static_cast<uint32_t>(ids[i]));
    }
    return true;
}

// The index is reset for every record, so applying this twice to the same bytes restores them. A
// record of 5 bytes or fewer has nothing after the head and is left as it is.
void RAPP_MaskRecord(unsigned char* record, size_t length) {
    if (record == nullptr || length <= RAPP_RECORD_HEAD_LEN) {
        return;
    }
    int index = 0;
    RAPP_ResetMask(&index);
    RAPP_MaskData(&index, record + RAPP_RECORD_HEAD_LEN,
                  static_cast<int>(length - RAPP_RECORD_HEAD_LEN));
}

void RAPP_ParseReply(const unsigned char* reply, size_t received, WINSBC_REMOTEAPP_INFO* info) {
    if (info == nullptr) {
        return;
    }
    *info = WINSBC_REMOTEAPP_INFO();
    // Anything past 1755 bytes is ignored. A null reply gives length 0, so every field decodes as
    // zero or empty.
    size_t length = reply != nullptr ? std::min(received, RAPP_REPLY_LEN) : 0;
    if (length < RAPP_REPLY_LEN) {
        MV_LOGW("remote app reply is short: %zu of %zu bytes, the rest reads as zero", length,
                RAPP_REPLY_LEN);
    }
    // Unmask only what arrived; the bytes that did not arrive stay zero.
    unsigned char plain[RAPP_REPLY_LEN] = {};
    if (length > 0) {
        memcpy(plain, reply, length);
    }
    // Unmasking starts at offset 5 with a fresh index, the same way the request was masked, and
    // covers only the bytes that arrived.
    if (length > RAPP_RECORD_HEAD_LEN) {
        int index = 0;
        RAPP_ResetMask(&index);
        RAPP_MaskData(&index, plain + RAPP_RECORD_HEAD_LEN,
                      static_cast<int>(length - RAPP_RECORD_HEAD_LEN));
    }
    ReplyReader r(plain, length);
    // Reads the packet header's body-length field at 5+22=27.
    info->BodyLength = r.BE32(RAPP_RECORD_HEAD_LEN + 22);
    const size_t b = kInfoOffset;
    info->ResId = r.BE32(b + 0);
    info->Version = r.U8(b + 4);
    info->MvLogonAvailable = r.U8(b + 5);
    info->ErrorId = r.BE16(b + 6);
    info->SvpnId = r.BE32(b + 8);
    info->ServerId = r.BE32(b + 12);
    for (size_t i = 0; i < 4; ++i) {
        info->ServerIp[i] = r.U8(b + 16 + i);
    }
    info->Port = r.BE16(b + 20);
    for (const TextField& field : kTextFields) {
        info->*field.member = r.Text(b + field.offset, field.size);
    }
    // The second port is there when the header says so and its bytes arrived.
    info->HasNgs2port =
        info->BodyLength == RAPP_INFO_LEN && length >= kInfoOffset + kNgs2portOffset + 2;
    if (info->HasNgs2port) {
        info->Ngs2port = r.BE16(b + kNgs2portOffset);
    }
}

std::string RAPP_DottedIPv4(const uint8_t ip[4]) {
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

// The members are written in a fixed order, and ResName is always an empty string. Ngs2port is
// written only when the reply carried it.
std::string RAPP_BuildInfoJson(const WINSBC_REMOTEAPP_INFO& info, const std::string& twfid) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    auto text = [&w](const char* key, const std::string& value) {
        w.Key(key);
        w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    };
    w.StartObject();
    w.Key("ResId");
    w.Uint(info.ResId);
    w.Key("Version");
    w.Uint(info.Version);
    w.Key("MvLogonAvailable");
    w.Uint(info.MvLogonAvailable);
    w.Key("ErrorId");
    w.Uint(info.ErrorId);
    w.Key("ServerId");
    w.Uint(info.ServerId);
    w.Key("SvpnId");
    w.Uint(info.SvpnId);
    text("ServerIp", RAPP_DottedIPv4(info.ServerIp));
    w.Key("Port");
    w.Uint(info.Port);
    text("User", info.User);
    text("Pwd", info.Pwd);
    text("AppPath", info.AppPath);
    text("AppParam", info.AppParam);
    text("AppDirectory", info.AppDirectory);
    text("ResName", "");
    text("Twfid", twfid);
    if (info.HasNgs2port) {
        w.Key("Ngs2port");
        w.Uint(info.Ngs2port);
    }
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Only User, Pwd and Twfid are changed, and each is changed only when present. A string value goes
// through MaskSecret, while any other type becomes "****". All other members pass through
// unchanged, and the result is written out again as compact JSON.
std::string RAPP_InfoJsonForLog(const std::string& json) {
    rapidjson::Document doc;
    // The iterative flag parses without recursion, so deeply nested input does not deepen the call
    // stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(json.c_str(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return "<unreadable>";
    }
    for (const char* secret : {"User", "Pwd", "Twfid"}) {
        auto member = doc.FindMember(secret);
        if (member != doc.MemberEnd()) {
            std::string masked =
                member->value.IsString()
                    ? torvin::MaskSecret(
                          std::string(member->value.GetString(), member->value.GetStringLength()))
                    : std::string("****");
            member->value.SetString(masked.c_str(), static_cast<rapidjson::SizeType>(masked.size()),
                                    doc.GetAllocator());
        }
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    doc.Accept(w);
    return std::string(buffer.GetString(), buffer.GetSize());
}
