// The interfaces by which the channel, the manager and the operation of the
// clipboard library reach each other, and the records they pass.
#pragma once

#include <cstdint>
#include <vector>

namespace CLIPDR {

// An operation record: u32 type, u32 size, then size bytes of body, all
// little-endian; one channel payload.
struct Message {
    uint32_t type;
    uint32_t size;
};

}  // namespace CLIPDR

// Notification types of the channel.
enum ChannelNotifyType : uint32_t {
    NOTIFY_CONNECT = 0,
    NOTIFY_DISCONNECT = 1,
    NOTIFY_SEND_FAILED = 2,
    NOTIFY_RECV_ERROR = 3,
    NOTIFY_SEND_DONE = 4,
    NOTIFY_RECV_DATA = 5,
};

// What the channel reports to its users. data is a byte array owned by the
// record; the record is given back with IChannel::ReleaseNotifyData.
struct ChannnelNotifyData {
    uint32_t type;
    uint32_t result;
    void* userPtr;
    uint32_t size;
    uint8_t* data;
};

namespace CLIPDR {

class IChannel {
public:
    // Receivers and asynchronous senders. Called on the channel thread; must
    // not block.
    class IChannelNotify {
    public:
        virtual uint32_t Notify(ChannnelNotifyData* data) = 0;

    protected:
        ~IChannelNotify() = default;
    };

    virtual uint32_t Init() = 0;
    virtual uint32_t UnInit() = 0;
    virtual uint32_t WaitThreadExit() = 0;
    virtual uint32_t Connect() = 0;
    virtual uint32_t Disconnect() = 0;
    // 1 queued (the outcome goes to notify), 5 size 0 or null data, 15 not
    // queued; without notify the caller waits and gets the outcome's result.
    virtual uint32_t Send(uint32_t size, const void* data, IChannelNotify* notify,
                          void* userPtr) = 0;
    virtual uint32_t SetReciveNotify(IChannelNotify* notify, void* userPtr) = 0;
    virtual uint32_t ReleaseNotifyData(ChannnelNotifyData* data) = 0;
    virtual ~IChannel() = default;
    // Withdraws every outcome still pending for the sender and returns the
    // userPtrs it registered with them. Once it has returned, no outcome is
    // being delivered to that sender and none will be: a sender calls it
    // before it goes away.
    virtual std::vector<void*> WithdrawSendNotify(IChannelNotify* notify) = 0;
};

class IProcessOperation {
public:
    // Takes ownership of the record (freed with ReleaseMessageOperation).
    virtual uint32_t ProcessOperation(Message* record, void* userPtr) = 0;

protected:
    ~IProcessOperation() = default;
};

class ISendOperation {
public:
    virtual uint32_t SetProcessOperation(IProcessOperation* operation, void* userPtr) = 0;
    // Sends the record (copied); the caller keeps its own.
    virtual uint32_t SendOperation(Message* record) = 0;
    virtual uint32_t ReleaseMessageOperation(Message* record) = 0;

protected:
    ~ISendOperation() = default;
};

class IManager {
public:
    virtual uint32_t Init(IChannel* channel) = 0;
    virtual uint32_t UnInit() = 0;
    virtual uint32_t WaitThreadExit() = 0;
    virtual uint32_t GetSendOperation(ISendOperation** out) = 0;
    virtual uint32_t ReservedOperation() = 0;
    virtual ~IManager() = default;
};

}  // namespace CLIPDR
