// The remote-application information exchange with the VDC's SSL VPN service:
// one masked request record led by a 26-byte packet header, one masked reply
// of 1755 bytes that carries the application record, and the JSON text made
// of that record for lomacy.
//
// Request record (59 + 4 x n bytes for n listed remote applications):
//   0   5       record head 23, 3, 1, big-endian length of the rest (plain)
//   5   26      REMOTEAPP_PACKET_HEADER (masked from here on)
//   31  28+4n   body: 0 (2 bytes), 3, 3, resource id, 16 TWFID characters,
//               n, the n resource ids (all numbers big-endian)
// Reply (1755 bytes): 5 bytes in the place of a record head, a 26-byte packet
// header (only its body length is read) and the 1724-byte application record
// (WINSBC_REMOTEAPP_INFO); masked from offset 5.
//
// Masking is a byte-wise XOR with a fixed 16-byte table, the index running
// from 0 (after a reset) modulo 16; masking twice restores the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Packet header, 26 bytes, multi-byte fields big-endian and unaligned:
//   0 magic "_@RemoteApp@" (12 characters), 12 message type (2),
//   14 a constant (2), 16 zero (2), 18 a constant (4), 22 body length (4).
struct REMOTEAPP_PACKET_HEADER {
    unsigned char bytes[26];
};
static_assert(sizeof(REMOTEAPP_PACKET_HEADER) == 26, "packed header");

constexpr size_t RAPP_RECORD_HEAD_LEN = 5;
constexpr size_t RAPP_HEADER_LEN = sizeof(REMOTEAPP_PACKET_HEADER);
constexpr size_t RAPP_REQUEST_BODY_FIXED_LEN = 28;
constexpr size_t RAPP_REQUEST_FIXED_LEN =
    RAPP_RECORD_HEAD_LEN + RAPP_HEADER_LEN + RAPP_REQUEST_BODY_FIXED_LEN;  // 59
constexpr size_t RAPP_INFO_LEN = 1724;
constexpr size_t RAPP_REPLY_LEN = RAPP_RECORD_HEAD_LEN + RAPP_HEADER_LEN + RAPP_INFO_LEN;  // 1755
// A reply that stops before the application record's last text field ends
// (everything but the optional second port) is incomplete.
constexpr size_t RAPP_REPLY_MIN_LEN = RAPP_REPLY_LEN - 2;  // 1753
constexpr uint16_t RAPP_MSG_APP_INFO = 0x1001;
constexpr size_t RAPP_TWFID_LEN = 16;

// Writes the header; a null header is a programming error (the process ends).
void RAPP_MakeHeader(REMOTEAPP_PACKET_HEADER* rph, uint16_t type, uint32_t bodyLength,
                     uint32_t value18, uint16_t value14);
// Reads the body-length field of a header.
uint32_t RAPP_HeaderBodyLength(const REMOTEAPP_PACKET_HEADER& rph);

void RAPP_ResetMask(int* index);
// XORs length bytes of buffer with the table from *index on, advancing it.
void RAPP_MaskData(int* index, unsigned char* buffer, int length);

// The application record of a reply, decoded. Texts are taken up to their
// first NUL and never beyond their field.
struct WINSBC_REMOTEAPP_INFO {
    uint32_t ResId = 0;
    uint8_t Version = 0;
    uint8_t MvLogonAvailable = 0;
    uint16_t ErrorId = 0;
    uint32_t SvpnId = 0;
    uint32_t ServerId = 0;
    uint8_t ServerIp[4] = {0, 0, 0, 0};  // network order
    uint16_t Port = 0;
    std::string User;
    std::string Pwd;
    std::string AppPath;
    std::string AppParam;
    std::string AppDirectory;
    uint16_t Ngs2port = 0;
    bool HasNgs2port = false;  // the header's body length is exactly 1724 and it arrived
    uint32_t BodyLength = 0;   // the header's body-length field
};

// The plain (unmasked) request record for a resource, the 16-character TWFID
// and the ids of the listed remote applications; false (logged) when the
// TWFID is not 16 characters or the list does not fit one record.
bool RAPP_BuildRequest(int32_t resid, const std::string& twfid, const std::vector<int32_t>& ids,
                       std::vector<unsigned char>& record);
// Masks (or unmasks) a whole request record from offset 5, after a reset.
void RAPP_MaskRecord(unsigned char* record, size_t length);

// Decodes a reply of which `received` bytes arrived (more than 1755 are
// ignored). Every field is read only from bytes that arrived; what is missing
// reads as zero. The bytes are masked as they came from the wire.
void RAPP_ParseReply(const unsigned char* reply, size_t received, WINSBC_REMOTEAPP_INFO* info);

// The JSON text handed to lomacy: ResId, Version, MvLogonAvailable, ErrorId,
// ServerId, SvpnId, ServerIp (dotted), Port, User, Pwd, AppPath, AppParam,
// AppDirectory, ResName (empty), Twfid, and Ngs2port when the header said 1724.
std::string RAPP_BuildInfoJson(const WINSBC_REMOTEAPP_INFO& info, const std::string& twfid);

// A copy of such a JSON text safe for a log line: the account, the password
// and the session id are masked. An unreadable text gives "<unreadable>".
std::string RAPP_InfoJsonForLog(const std::string& json);

// Dotted text of an IPv4 address in network order.
std::string RAPP_DottedIPv4(const uint8_t ip[4]);
