/*
 * Builds and reads the terminal manager's messages as flat byte buffers. Each builder sizes its
 * vector, writes the 16-byte head with MakeReqHead (whose size field is the total length minus
 * 16), then fills the body at fixed offsets, with multi-byte fields in big-endian order. Replies
 * to the manager's own requests go through MakeRepHeader, which sets the reply bit. The readers
 * check a received head or body and copy its fields out, logging why a message is refused.
 */
#include "TcmgrdProtocol.h"

#include <cstdio>
#include <cstring>

#include "Torvin/BigEndian.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"

namespace tccm {

Head ReadHead(const uint8_t* bytes) {
    Head head;
    head.version = torvin::GetBe16(bytes);
    head.cmd = torvin::GetBe16(bytes + 2);
    head.msgid = torvin::GetBe32(bytes + 4);
    head.size = torvin::GetBe32(bytes + 8);
    head.status = torvin::GetBe32(bytes + 12);
    return head;
}

void MakeReqHead(uint8_t* message, size_t totalLength, uint16_t cmd, uint32_t msgid) {
    torvin::PutBe16(message, kVersion);
    torvin::PutBe16(message + 2, cmd);
    torvin::PutBe32(message + 4, msgid);
    torvin::PutBe32(message + 8, static_cast<uint32_t>(totalLength - kHeadLength));
    torvin::PutBe32(message + 12, 0);
}

// The manager's file request is answered with the same code and request id plus the 0x8000 bit,
// which is how the other side tells a reply from a request.
void MakeRepHeader(uint8_t* message, size_t totalLength, uint16_t cmd, uint32_t msgid) {
    MakeReqHead(message, totalLength, static_cast<uint16_t>(cmd | kReplyBit), msgid);
}

bool EkamRepHeaderEX(const Head& head, uint16_t cmd, uint32_t msgid) {
    // Only the low 12 bits of the code are compared, so the reply bit and bits 12 to 14 may hold
    // anything; a non-zero status fails the check even when everything else matches.
    return head.version == kVersion && (head.cmd & 0x0FFF) == cmd && head.msgid == msgid &&
           head.status == 0;
}

bool EkamRepHeader(const uint8_t* reply, uint16_t cmd, uint32_t msgid) {
    return reply != nullptr && EkamRepHeaderEX(ReadHead(reply), cmd, msgid);
}

uint32_t ClientVersionFromText(const std::string& text) {
    uint32_t parts[4] = {};
    size_t count = 0;
    size_t from = 0;
    for (;;) {
        size_t dot = text.find('.', from);
        // When no dot is left, npos as the length takes the rest of the text.
        const std::string piece = text.substr(from, dot == std::string::npos ? dot : dot - from);
        long long value = 0;
        if (count == 4 || !torvin::ParseWholeDecimal(piece, 0, 0xFFFFFFFFLL, value)) {
            return 0;
        }
        parts[count++] = static_cast<uint32_t>(value);
        if (dot == std::string::npos) {
            break;
        }
        from = dot + 1;
    }
    // With a at most 63 the first part fills bits 24 to 29 only, leaving bit 30 for the hello's
    // version flag.
    if (count != 4 || parts[0] > 63) {
        return 0;
    }
    return (parts[0] << 24) + (parts[1] << 20) + (parts[2] << 16) + parts[3];
}

bool ParseMac(const std::string& text, uint8_t mac[6]) {
    unsigned int v[6];
    char tail = 0;
    // Exactly 17 characters and six conversions are needed; a seventh conversion through %c means
    // text remained after the sixth field, which refuses it.
    if (text.size() != 17 || sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2],
                                    &v[3], &v[4], &v[5], &tail) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        mac[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

void MakeFixInfo(uint8_t* out, const std::string& serial, const uint8_t mac[6], uint32_t version) {
    // Layout: serial in bytes 0 to 63 (cut at 64, byte 64 stays zero), MAC in 65 to 70, 0x20 in
    // 71, version in 72 to 75.
    memset(out, 0, kFixInfoLength);
    memcpy(out, serial.data(), serial.size() < 64 ? serial.size() : 64);
    memcpy(out + 65, mac, 6);
    out[71] = 0x20;
    torvin::PutBe32(out + 72, version);
}

std::vector<uint8_t> MakeHello(bool firstHello, const std::string& serial, const uint8_t mac[6],
                               uint32_t version) {
    // 109 bytes: head, 16 zero bytes, the first-hello flag at 32, then the 76-byte identity block
    // at 33 to 108.
    std::vector<uint8_t> m(kHelloLength, 0);
    MakeReqHead(m.data(), m.size(), kHello, 0);
    m[32] = firstHello ? 1 : 0;
    MakeFixInfo(m.data() + 33, serial, mac, version | kHelloVersionFlag);
    return m;
}

std::vector<uint8_t> MakeLogon(uint32_t localAddress, const std::string& serial,
                               const uint8_t mac[6], uint32_t version) {
    // 116 bytes: head, zeros to 19, the IPv4 address at 20 to 23, zeros to 39, identity block at
    // 40 to 115.
    std::vector<uint8_t> m(kLogonLength, 0);
    MakeReqHead(m.data(), m.size(), kLogon, 0);
    memcpy(m.data() + 20, &localAddress, 4);  // already in network order
    MakeFixInfo(m.data() + 40, serial, mac, version);
    return m;
}

std::vector<uint8_t> MakeClientName(uint16_t kind, const std::string& name) {
    // Body after the head: kind (2 bytes), name length (4 bytes), then the name without a
    // terminator.
    std::vector<uint8_t> m(22 + name.size(), 0);
    MakeReqHead(m.data(), m.size(), kClientName, 0);
    torvin::PutBe16(m.data() + 16, kind);
    torvin::PutBe32(m.data() + 18, static_cast<uint32_t>(name.size()));
    memcpy(m.data() + 22, name.data(), name.size());
    return m;
}

std::vector<uint8_t> MakeHeartbeat(uint32_t msgid) {
    // A heartbeat carries only the request id in its head; its 8-byte body stays zero.
    std::vector<uint8_t> m(24, 0);
    MakeReqHead(m.data(), m.size(), kHeartbeat, msgid);
    return m;
}

std::vector<uint8_t> MakeExceptionLog(const uint8_t* records, size_t count) {
    // Body: the record count in bytes 16 to 19, then the records copied as they are.
    std::vector<uint8_t> m(20 + kExceptionRecordLength * count, 0);
    MakeReqHead(m.data(), m.size(), kException, 0);
    torvin::PutBe32(m.data() + 16, static_cast<uint32_t>(count));
    memcpy(m.data() + 20, records, kExceptionRecordLength * count);
    return m;
}

std::vector<uint8_t> MakeFileInfo(uint32_t msgid, uint16_t index, uint32_t size) {
    // File info body: type 0, flag 1, the file index, two zero bytes, then the total size in bytes
    // 22 to 25.
    std::vector<uint8_t> m(26, 0);
    MakeRepHeader(m.data(), m.size(), kFile, msgid);
    m[16] = 0;
    m[17] = 1;
    torvin::PutBe16(m.data() + 18, index);
    torvin::PutBe32(m.data() + 22, size);
    return m;
}

std::vector<uint8_t> MakeFileData(uint32_t msgid, bool last, const uint8_t* data, size_t n) {
    // File data body: type 1, the last-chunk flag, the chunk length in 2 bytes, two zero bytes,
    // then the data from byte 22.
    std::vector<uint8_t> m(26 + n, 0);
    MakeRepHeader(m.data(), m.size(), kFile, msgid);
    m[16] = 1;
    m[17] = last ? 1 : 0;
    torvin::PutBe16(m.data() + 18, static_cast<uint16_t>(n));
    if (n > 0) {
        memcpy(m.data() + 22, data, n);
    }
    return m;
}

std::vector<uint8_t> MakeStop() {
    std::vector<uint8_t> m(20, 0);
    MakeReqHead(m.data(), m.size(), kStop, 0);
    return m;
}

bool ReadFileRequest(const Head& head, const uint8_t* body, size_t bodyLength, FileRequest& out) {
    if ((head.cmd & 0x0FFF) != kFile) {
        MV_LOGE("recv file request fail bad command,cmd=%u.", static_cast<unsigned>(head.cmd));
        return false;
    }
    if (body == nullptr || bodyLength < kFileRequestBody) {
        MV_LOGE("recv file request fail short body,size=%zu.", bodyLength);
        return false;
    }
    out.type = body[0];
    out.direction = body[1];
    // Bytes 4 and 5 of the body are not read; the total size sits at 6 to 9.
    out.index = torvin::GetBe16(body + 2);
    out.totalSize = torvin::GetBe32(body + 6);
    // Only type 0 and direction 0 are served; anything else is refused after the fields are
    // already copied into out.
    if (out.type != 0) {
        MV_LOGE("recv file request fail bad request type,type=%u.", out.type);
        return false;
    }
    if (out.direction != 0) {
        MV_LOGE("recv file request fail bad request direction,direction=%u.", out.direction);
        return false;
    }
    return true;
}

bool ReadClientNameReply(const uint8_t* body, size_t bodyLength, uint32_t& code,
                         std::string& name) {
    name.clear();
    if (body == nullptr || bodyLength < 10) {
        return false;
    }
    // Bytes 0 and 1 are skipped; the code is at 2, the name length at 6, the name from 10.
    code = torvin::GetBe32(body + 2);
    const uint32_t n = torvin::GetBe32(body + 6);
    if (n > bodyLength - 10) {
        MV_LOGE("client name reply claims %u bytes, %zu received", n, bodyLength - 10);
        // A name longer than the body leaves the name empty; the call then succeeds only for a
        // non-zero code, which the caller treats as a failure anyway.
        return code != 0;
    }
    name.assign(reinterpret_cast<const char*>(body + 10), n);
    return true;
}

bool ReadLogonReply(const uint8_t* body, size_t bodyLength, uint32_t& vdcVersion,
                    uint32_t& packages) {
    if (body == nullptr || bodyLength < kLogonReplyBody) {
        return false;
    }
    // The version is copied byte for byte in host order, unlike the package count, which is read
    // big-endian.
    memcpy(&vdcVersion, body + 1, 4);
    packages = torvin::GetBe32(body + 5);
    if (packages > kLogonMaxPackages) {
        MV_LOGE("logon req pkg  num too large.");
        return false;
    }
    return true;
}

}  // namespace tccm
