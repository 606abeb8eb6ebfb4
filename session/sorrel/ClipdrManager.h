// The clipboard manager: takes the channel's notifications onto its own
// thread and routes received records to the operation; sends the operation's
// records through the channel with a small record that identifies each send.
#pragma once

#include <cstdint>
#include <mutex>

#include "ClipdrCommon/ClipdrInterface.h"
#include "ClipdrCommon/ClipdrLoop.h"

namespace CLIPDR {

// The user data of one send: when it was made and the record's type (twice).
struct SendUserData {
    uint32_t tick;
    uint32_t type;
    uint32_t typeAgain;
};

class CClipdrManager : public IManager,
                       public IChannel::IChannelNotify,
                       public ISendOperation,
                       public CClipdrLoop {
public:
    CClipdrManager();
    ~CClipdrManager() override;

    uint32_t Init(IChannel* channel) override;
    uint32_t UnInit() override;
    uint32_t WaitThreadExit() override;
    uint32_t GetSendOperation(ISendOperation** out) override;
    uint32_t ReservedOperation() override { return 2; }

    // Runs on the channel thread and only queues.
    uint32_t Notify(ChannnelNotifyData* data) override;
    uint32_t SetProcessOperation(IProcessOperation* operation, void* userPtr) override;
    // Received records stop going to the operation; once this returns, none
    // is being handed to it.
    void WithdrawProcessOperation();
    uint32_t SendOperation(Message* record) override;
    uint32_t ReleaseMessageOperation(Message* record) override;
    void printStatus() override;

protected:
    void HandleMessage(ChannelMsgSt* message) override;
    void HandleNotifyData(ChannnelNotifyData* data);
    uint32_t HandleRecvData(uint8_t* payload, uint32_t length);
    uint32_t HandleManagerRecord(Message* record);

private:
    // Frees a notification that was never handled, with the send's user
    // data that it carries.
    static void ReleaseQueuedNotify(void* data);

    IChannel* m_pClipdrChannel = nullptr;
    std::mutex m_operationLock;
    IProcessOperation* m_pProcessOperation = nullptr;
    void* m_pProcessOperationUserPtr = nullptr;
};

class CClipdrManagerClient : public CClipdrManager {
public:
    CClipdrManagerClient() = default;
    ~CClipdrManagerClient() override;
};

}  // namespace CLIPDR
