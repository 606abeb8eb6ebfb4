#include "TcmgrdWorker.h"

#include "Torvin/BigEndian.h"
#include "Torvin/LogFile.h"

namespace {

constexpr size_t kHeadLength = 16;
// Offsets in the hello reply.
constexpr size_t kNetdetFlagOffset = 34;
constexpr size_t kExceptionFlagOffset = 38;
constexpr size_t kThresholdOffset = 50;
constexpr uint32_t kFlagBit = 2;

// Latencies count when strictly between 30 and 120, jitters between 20 and 120.
bool InRange(size_t index, uint16_t value) {
    const uint16_t low = index % 2 == 0 ? 30 : 20;
    return value > low && value < 120;
}

}  // namespace

constexpr uint16_t CLongConnTcmgrdWorker::kDefaultThresholds[kThresholdCount];

CLongConnTcmgrdWorker::CLongConnTcmgrdWorker() {
    ResetSettings();
}

void CLongConnTcmgrdWorker::ResetSettings() {
    supportNetdet_ = false;
    needReportException_ = false;
    for (size_t i = 0; i < kThresholdCount; ++i) {
        thresholds_[i] = kDefaultThresholds[i];
    }
}

bool CLongConnTcmgrdWorker::ReadHelloReply(const uint8_t* reply, size_t length) {
    ResetSettings();
    const size_t needed = kThresholdOffset + 2 * kThresholdCount;
    if (reply == nullptr || length < needed || length > kHeadLength + kHelloReplyMaxBody) {
        MV_LOGE("hello reply of %zu bytes refused", length);
        return false;
    }
    supportNetdet_ = (torvin::GetBe32(reply + kNetdetFlagOffset) & kFlagBit) != 0;
    needReportException_ = (torvin::GetBe32(reply + kExceptionFlagOffset) & kFlagBit) != 0;
    if (supportNetdet_) {
        for (size_t i = 0; i < kThresholdCount; ++i) {
            uint16_t value = torvin::GetBe16(reply + kThresholdOffset + 2 * i);
            if (InRange(i, value)) {
                thresholds_[i] = value;
            }
        }
    }
    return true;
}

uint16_t CLongConnTcmgrdWorker::GetThreshold(size_t index) const {
    return index < kThresholdCount ? thresholds_[index].load() : 0;
}

void CLongConnTcmgrdWorker::SetChangeClientName() {
    needUpdateClientName_ = true;
    MV_LOGI("set m_isNeedUpdateClientName TRUE");
}
