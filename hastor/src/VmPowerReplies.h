// The VDC's replies to the VM power and snapshot requests: readers of their
// payloads (the bytes after the 20-byte message head) and the JSON texts the
// hastor.sock methods hand out. Every field is checked against the bytes that
// arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SnapshotReply {
    uint16_t result = 0;
    uint16_t status = 0;   // restore status only
    bool hasText = false;  // the length field was not 0
    std::string text;      // up to its terminating zero or the reply's end
};

// False (logged) when the payload is too short for its fields or a text
// claims more bytes than arrived.
bool ReadVmPowerReply(const uint8_t* payload, size_t length, int16_t& result);
bool ReadSnapshotListReply(const uint8_t* payload, size_t length, SnapshotReply& reply);
bool ReadSnapshotRestoreReply(const uint8_t* payload, size_t length, SnapshotReply& reply);
bool ReadRestoreStatusReply(const uint8_t* payload, size_t length, SnapshotReply& reply);

// {"res":N,"data":D}: D is the VDC's JSON as it parsed (written again by the
// JSON writer), the text as a JSON string when it is no JSON, "" without text.
std::string FormatSnapshotList(const SnapshotReply& reply);
// {"res":N,"msg":"..."} and {"res":N,"status":N,"msg":"..."}, at most 511
// characters (a long message is cut).
std::string FormatSnapshotRestore(const SnapshotReply& reply);
std::string FormatRestoreStatus(const SnapshotReply& reply);

// What a failed snapshot request leaves: an empty JSON string.
constexpr const char* kEmptySnapshotText = "\"\"";
