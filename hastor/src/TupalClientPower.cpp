// VM power and snapshots: one blocking request over the VDC link each. The
// power requests only log the VDC's answer; the snapshot requests keep it as
// the JSON text their hastor.sock method hands out.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Torvin/BigEndian.h"
#include "Torvin/LogFile.h"
#include "TupalClient.h"
#include "VmPowerReplies.h"

namespace {

constexpr size_t kTwfidLength = 16;
// Payload sizes of the requests.
constexpr size_t kVmPowerPayload = 21;
constexpr size_t kSnapshotListPayload = 56;
constexpr size_t kSnapshotRestorePayload = 180;
constexpr size_t kRestoreStatusPayload = 20;
// Fields of the restore request.
constexpr size_t kSnapshotIdSize = 64;
constexpr size_t kSnapshotNameSize = 90;

// A text copied into a zero-padded field, cut to its size.
void PutField(uint8_t* field, size_t size, const char* text) {
    // strncpy pads a shorter text with zeros up to size. A text of size bytes or more fills the
    // whole field with no terminating zero.
    strncpy(reinterpret_cast<char*>(field), text, size);
}

}  // namespace

int TupalClient::VDesktopDoVmPower(int resid, uint8_t operation) {
    MV_LOGE("vdesktop_do_vm_power");
    std::vector<uint8_t> payload;
    int ret = VdcRoundTrip(
        VDI_MSG_VM_POWER, kVmPowerPayload,
        [&](uint8_t* p, const std::string& twfid) {
            // Layout: bytes 0–3 hold resid big-endian, 4–19 the twfid, and 20 the operation, 21
            // bytes in all.
            torvin::PutBe32(p, static_cast<uint32_t>(resid));
            memcpy(p + 4, twfid.data(), kTwfidLength);
            p[20] = operation;
        },
        payload);
    if (ret != 0) {
        // A failed round trip returns its own code unchanged.
        return ret;
    }
    int16_t result = 0;
    if (!ReadVmPowerReply(payload.data(), payload.size(), result)) {
        return -1;
    }
    MV_LOGI("vdi_msg_vm_power_status->res (host order): %d", result);
    // The result also goes to stdout as JSON; for example, 3 prints {"result":"3"}.
    printf("{\"result\":\"%d\"}\n", result);
    fflush(stdout);
    return 0;
}

namespace {

// One snapshot request: its result text is an empty JSON string unless a
// reply was read whole.
int SnapshotRequest(TupalClient& client, uint16_t msgtype, size_t payloadLength,
                    const TupalClient::PayloadFiller& fill, const std::function<void()>& sent,
                    bool (*read)(const uint8_t*, size_t, SnapshotReply&),
                    void (*log)(const SnapshotReply&), std::string (*format)(const SnapshotReply&),
                    std::string& text) {
    // The text is set first, so every failure below leaves the empty snapshot text.
    text = kEmptySnapshotText;
    std::vector<uint8_t> payload;
    int ret = client.VdcRoundTrip(msgtype, payloadLength, fill, payload, sent);
    if (ret != 0) {
        return ret;
    }
    SnapshotReply reply;
    if (!read(payload.data(), payload.size(), reply)) {
        return -1;
    }
    // Only a reply read whole is logged and formatted.
    log(reply);
    text = format(reply);
    return 0;
}

void LogList(const SnapshotReply& reply) {
    MV_LOGE("res=%u, len=%zu, pdata=%s, ", reply.result, reply.text.size(), reply.text.c_str());
    if (reply.hasText) {
        MV_LOGE("json_info=%s, real_len=%lu", reply.text.c_str(),
                static_cast<unsigned long>(reply.text.size()));
    }
}

void LogRestore(const SnapshotReply& reply) {
    MV_LOGI("res=%u, len=%zu, pdata=%s", reply.result, reply.text.size(), reply.text.c_str());
    if (reply.hasText) {
        MV_LOGI("json_info=%s", reply.text.c_str());
    }
}

void LogStatus(const SnapshotReply& reply) {
    MV_LOGI("res=%u,status=%d,len=%zu", reply.result, reply.status, reply.text.size());
    if (reply.hasText) {
        MV_LOGI("msg=%s", reply.text.c_str());
    }
}

}  // namespace

int TupalClient::SnatshotQuery(int resid) {
    std::string text;
    int ret = SnapshotRequest(
        *this, VDI_MSG_SNAPSHOT_LIST, kSnapshotListPayload,
        [&](uint8_t* p, const std::string& twfid) {
            torvin::PutBe32(p, static_cast<uint32_t>(resid));
            memcpy(p + 4, twfid.data(), kTwfidLength);
            // Layout: bytes 0–3 hold resid, 4–19 the twfid, and 20–23 the value 1, big-endian.
            torvin::PutBe32(p + 20, 1);
        },
        [resid] { MV_LOGI("resid = %d", resid); }, ReadSnapshotListReply, LogList,
        FormatSnapshotList, text);
    // The text is stored even when the request failed, so a failure replaces the last list with
    // the empty text. The lock pairs with GetSnapshotList.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    snapshotList_ = text;
    return ret;
}

int TupalClient::SnatshotRecover(int32_t resid, const char* snatshot_id, uint16_t cmd,
                                 const char* snatshot_name) {
    if (snatshot_id == nullptr || snatshot_name == nullptr) {
        // A null id or name reaches MV_FATAL before any field is filled.
        MV_FATAL("SnatshotRecover called without a snapshot id or name");
    }
    std::string text;
    int ret = SnapshotRequest(
        *this, VDI_MSG_SNAPSHOT_RESTORE, kSnapshotRestorePayload,
        [&](uint8_t* p, const std::string& twfid) {
            // Layout: bytes 0–3 hold resid, 4–5 cmd, 6–21 the twfid, 22–85 the snapshot id, and
            // 86–175 the name, 176 of the 180 payload bytes.
            torvin::PutBe32(p, static_cast<uint32_t>(resid));
            torvin::PutBe16(p + 4, cmd);
            memcpy(p + 6, twfid.data(), kTwfidLength);
            PutField(p + 22, kSnapshotIdSize, snatshot_id);
            PutField(p + 22 + kSnapshotIdSize, kSnapshotNameSize, snatshot_name);
        },
        [resid] {
            MV_LOGI("resid = %d, name_len = %d, ret = %d", resid,
                    static_cast<int>(kSnapshotNameSize), 0);
        },
        ReadSnapshotRestoreReply, LogRestore, FormatSnapshotRestore, text);
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // As with the list, a failure stores the empty text over the previous result.
    snapshotRecoverResult_ = text;
    return ret;
}

int TupalClient::SnatshotQueryStatus(int resid) {
    std::string text;
    int ret = SnapshotRequest(
        *this, VDI_MSG_RESTORE_STATUS, kRestoreStatusPayload,
        [&](uint8_t* p, const std::string& twfid) {
            // Bytes 0–3 hold resid and 4–19 the twfid, which fill the whole 20-byte payload.
            torvin::PutBe32(p, static_cast<uint32_t>(resid));
            memcpy(p + 4, twfid.data(), kTwfidLength);
        },
        [resid] { MV_LOGI("resid = %d", resid); }, ReadRestoreStatusReply, LogStatus,
        FormatRestoreStatus, text);
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // The progress text is replaced on every call, whether it succeeded or failed.
    snapshotProgress_ = text;
    return ret;
}

std::string TupalClient::GetSnapshotList() const {
    // The getters return copies made under sessionMutex_, so a reader never sees a half-written
    // string.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return snapshotList_;
}

std::string TupalClient::GetSnapshotRecoverResult() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return snapshotRecoverResult_;
}

std::string TupalClient::GetSnapshotProgress() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return snapshotProgress_;
}
