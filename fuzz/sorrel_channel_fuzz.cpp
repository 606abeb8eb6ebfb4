// Feeds arbitrary channel messages to the clipboard channel's receive path:
// acknowledgements, pings, user data and slices under masks the input picks.
// The input is a series of messages, each preceded by a little-endian u16
// length. Whatever arrives, every reply is a well-formed acknowledgement, a
// delivered payload fits the reassembly cap, and nothing is read or kept
// past what was received.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ClipdrChannel.h"
#include "ClipdrCommon/SorrelHost.h"
#include "SorrelFuzzSupport.h"

namespace {

using sorrelfuzz::Check;
using sorrelfuzz::FormatLine;
using sorrelfuzz::Get32;

class CheckingChannel : public CLIPDR::CChannelDvcBase {
protected:
    uint32_t SendDataInner(const uint8_t* message, uint32_t length) override {
        // The receive path only ever answers with an acknowledgement.
        Check(length == 20);
        Check(Get32(message) == CHANNEL_ACK);
        Check(Get32(message + 8) == 8);
        Check(Get32(message + 4) == Get32(message + 16));
        uint32_t type = Get32(message + 12);
        Check(type == CHANNEL_PING || type == CHANNEL_SLICEDATA || type == CHANNEL_USERDATA);
        return 0;
    }
};

class CheckingReceiver : public CLIPDR::IChannel::IChannelNotify {
public:
    explicit CheckingReceiver(CLIPDR::IChannel* channel) : channel_(channel) {}
    uint32_t Notify(ChannnelNotifyData* data) override {
        Check(data != nullptr);
        if (data->type == NOTIFY_RECV_DATA) {
            Check(data->size <= kMaxReassemblySize);
            Check(data->size == 0 || data->data != nullptr);
            // Touch every byte: a short buffer shows up under the sanitizer.
            uint8_t sum = 0;
            for (uint32_t i = 0; i < data->size; ++i) {
                sum = static_cast<uint8_t>(sum + data->data[i]);
            }
            (void)sum;
        }
        channel_->ReleaseNotifyData(data);
        return 0;
    }

private:
    CLIPDR::IChannel* channel_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setlibSorrelLog(&FormatLine);
    CheckingChannel channel;
    CheckingReceiver receiver(&channel);
    channel.SetReciveNotify(&receiver, nullptr);
    size_t offset = 0;
    while (offset + 2 <= size) {
        size_t length = data[offset] | static_cast<size_t>(data[offset + 1]) << 8;
        offset += 2;
        if (length > size - offset) {
            length = size - offset;
        }
        // A buffer of exactly the message's length, as the host hands it over.
        std::vector<uint8_t> message(data + offset, data + offset + length);
        channel.HandleMsgDvcReciveData(static_cast<uint32_t>(length),
                                       length > 0 ? message.data() : nullptr);
        offset += length;
    }
    channel.SetReciveNotify(nullptr, nullptr);
    return 0;
}
