// The terminal manager's messages: a 16-byte big-endian head (version, code,
// request id, body size, status) and the bodies hastor sends and reads.
// Builders and readers only; the link itself is CLongConnTcmgrdWorker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HastorSockSession.h"

namespace tccm {

constexpr size_t kHeadLength = 16;
constexpr uint16_t kVersion = 0x0100;
constexpr uint16_t kReplyBit = 0x8000;
// Largest body the link accepts after a head; a larger size field drops the link.
constexpr uint32_t kMaxBody = 4096;

enum Cmd : uint16_t {
    kHello = 0,
    kLogon = 1,
    kStop = 2,
    kHeartbeat = 6,
    kFile = 8,
    kException = 19,
    kClientName = 20,
};

constexpr size_t kFixInfoLength = 76;
constexpr size_t kHelloLength = 109;
constexpr size_t kLogonLength = 116;
constexpr size_t kHelloReplyMaxBody = 46;
// The logon reply: 41 bytes after the head, then 68-byte package records.
constexpr size_t kLogonReplyBody = 41;
constexpr size_t kLogonPackageLength = 68;
constexpr uint32_t kLogonMaxPackages = 99;
constexpr uint32_t kHelloVersionFlag = 0x40000000;
constexpr size_t kExceptionRecordLength = ::kExceptionRecordSize;  // made by report_exception
constexpr size_t kMaxExceptionBatch = 30;
constexpr size_t kFileChunk = 3072;
constexpr size_t kFileRequestBody = 10;
constexpr uint64_t kMaxFileSize = 104857600;  // 100 MiB
// File request indices.
constexpr uint16_t kIndexLogs = 2;
constexpr uint16_t kIndexNetStatus = 10;

struct Head {
    uint16_t version = 0;
    uint16_t cmd = 0;
    uint32_t msgid = 0;
    uint32_t size = 0;
    uint32_t status = 0;
};

// Reads a head from 16 bytes (network order).
Head ReadHead(const uint8_t* bytes);
// Writes a request head (status 0) into the first 16 bytes of message.
void MakeReqHead(uint8_t* message, size_t totalLength, uint16_t cmd, uint32_t msgid);
// The same with cmd | 0x8000.
void MakeRepHeader(uint8_t* message, size_t totalLength, uint16_t cmd, uint32_t msgid);
// Whether a head (host order) answers cmd with msgid: version, code in the
// low 12 bits, id and a zero status. The reply bit is not tested.
bool EkamRepHeaderEX(const Head& head, uint16_t cmd, uint32_t msgid);
bool EkamRepHeader(const uint8_t* reply, uint16_t cmd, uint32_t msgid);

// The client version of a text "a.b.c.d" ((a << 24) + (b << 20) + (c << 16)
// + d, a at most 63); 0 for any other form.
uint32_t ClientVersionFromText(const std::string& text);
// "xx:xx:xx:xx:xx:xx" into six bytes; false for another form.
bool ParseMac(const std::string& text, uint8_t mac[6]);

// The 76-byte identity block.
void MakeFixInfo(uint8_t* out, const std::string& serial, const uint8_t mac[6], uint32_t version);

std::vector<uint8_t> MakeHello(bool firstHello, const std::string& serial, const uint8_t mac[6],
                               uint32_t version);
std::vector<uint8_t> MakeLogon(uint32_t localAddress, const std::string& serial,
                               const uint8_t mac[6], uint32_t version);
std::vector<uint8_t> MakeClientName(uint16_t kind, const std::string& name);
std::vector<uint8_t> MakeHeartbeat(uint32_t msgid);
// One exception-log message with count records of 114 bytes.
std::vector<uint8_t> MakeExceptionLog(const uint8_t* records, size_t count);
std::vector<uint8_t> MakeFileInfo(uint32_t msgid, uint16_t index, uint32_t size);
std::vector<uint8_t> MakeFileData(uint32_t msgid, bool last, const uint8_t* data, size_t n);
std::vector<uint8_t> MakeStop();

// A file request after its head (body of bodyLength bytes).
struct FileRequest {
    uint8_t type = 0;
    uint8_t direction = 0;
    uint16_t index = 0;
    uint32_t totalSize = 0;
};
// False, with the reason logged, for a request hastor does not serve.
bool ReadFileRequest(const Head& head, const uint8_t* body, size_t bodyLength, FileRequest& out);

// The client-name reply after its head: the result code and a name the
// server assigned (empty when none, or when it does not fit in the body).
bool ReadClientNameReply(const uint8_t* body, size_t bodyLength, uint32_t& code, std::string& name);

// The logon reply's fixed part after its head: the VDC version and the count
// of package records that follow; false when short or the count is above 99.
bool ReadLogonReply(const uint8_t* body, size_t bodyLength, uint32_t& vdcVersion,
                    uint32_t& packages);

}  // namespace tccm
