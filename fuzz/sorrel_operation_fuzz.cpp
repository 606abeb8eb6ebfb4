// Feeds one arbitrary operation record, as the manager hands it over, to the
// readers of operation records and format lists and to the engine's
// handlers. Whatever arrives, nothing is read past the record, the host is
// told only known host types, and every record the engine sends back is a
// well-formed error or clear.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ClipdrCommon/Platform.h"
#include "ClipdrCommon/SorrelHost.h"
#include "SorrelFuzzSupport.h"
#include "ClipdrOperationClient.h"
#include "ClipdrRecords.h"

namespace {

using sorrelfuzz::Check;
using sorrelfuzz::FormatLine;
using sorrelfuzz::Get32;

class CheckingSender : public CLIPDR::ISendOperation {
public:
    uint32_t SetProcessOperation(CLIPDR::IProcessOperation*, void*) override { return 0; }
    uint32_t SendOperation(CLIPDR::Message* record) override {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
        if (record->type == CLIPDR::OPERATION_ERROR) {
            Check(record->size == CLIPDR::kErrorBodySize);
            uint32_t answers = Get32(bytes + 8);
            Check(answers == CLIPDR::OPERATION_DATA_REQUEST ||
                  answers == CLIPDR::OPERATION_STREAM_REQUEST);
        } else {
            Check(record->type == CLIPDR::OPERATION_CLEAR_CLIPBOARD && record->size == 0);
        }
        return 1;
    }
    uint32_t ReleaseMessageOperation(CLIPDR::Message* record) override {
        delete[] reinterpret_cast<uint8_t*>(record);
        return 0;
    }
};

void SetClipFormatList(uint32_t* types, uint32_t count) {
    Check(count <= CLIPDR::kMaxModuleTypes);
    for (uint32_t i = 0; i < count; ++i) {
        Check(types[i] < CLIPDR::MV_CLIP_FORMAT_COUNT && types[i] != 0 && types[i] != 3);
    }
}

void NoticeClipError(uint32_t, uint32_t, const char* text) {
    Check(strlen(text) <= CLIPDR::kErrorDetailSize);
}

void ClipboardRelease() {}

void ReadOnly(const uint8_t* bytes, size_t length) {
    const CLIPDR::Message* record = reinterpret_cast<const CLIPDR::Message*>(bytes);
    CLIPDR::FormatList list;
    if (CLIPDR::ReadFormatList(record, length, &list)) {
        Check(list.items.size() <= list.itemCount);
        Check(8 + CLIPDR::kFormatListFixedSize + CLIPDR::kFormatItemSize * list.items.size() <=
              length);
        for (const CLIPDR::FormatListItem& item : list.items) {
            Check(item.formatName.size() <= CLIPDR::kFormatNameSize);
            CLIPDR::HostTypeOfFormat(item.formatId, item.formatName);
        }
    }
    CLIPDR::OperationErrorBody error;
    if (CLIPDR::ReadErrorBody(record, length, &error)) {
        Check(CLIPDR::ErrorDetailText(error).size() <= CLIPDR::kErrorDetailSize);
    }
    CLIPDR::DataRequestBody request;
    CLIPDR::ReadDataRequest(record, length, &request);
    uint32_t key;
    CLIPDR::ResponseKey(record, length, &key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setlibSorrelLog(&FormatLine);
    // The record in a buffer of exactly its length, as the manager owns it.
    uint8_t* bytes = new uint8_t[size == 0 ? 1 : size];
    if (size > 0) {
        memcpy(bytes, data, size);
    }
    ReadOnly(bytes, size);

    CLIPDR::Message* record = reinterpret_cast<CLIPDR::Message*>(bytes);
    // The manager passes on only records that hold their body.
    if (size < CLIPDR::kOperationHead || record->size > size - CLIPDR::kOperationHead ||
        record->type < 2) {
        delete[] bytes;
        return 0;
    }
    SorrelListener listener;
    memset(&listener, 0, sizeof(listener));
    listener.setClipFormatList = &SetClipFormatList;
    listener.noticeClipError = &NoticeClipError;
    listener.clipboardRelease = &ClipboardRelease;
    g_sorrel_listener.store(&listener);
    {
        SorrelStrategyInit init = BuildStrategyInit(SorrelStrategyIn{4, 100, 0});
        CLIPDR::COperationStrategy strategy;
        strategy.Init(&init);
        CheckingSender sender;
        // Only the handlers run, on this thread; the loop thread never starts.
        struct Handlers : CLIPDR::CClipdrOperationClient {
            void Use(CLIPDR::ISendOperation* send, CLIPDR::IOperationStrategy* policy) {
                m_pSendOperation.store(send);
                m_pStrategy.store(policy);
            }
        };
        Handlers handlers;
        handlers.Use(&sender, &strategy);
        const uint8_t* body = bytes + CLIPDR::kOperationHead;
        uint32_t errorType =
            record->type == CLIPDR::OPERATION_ERROR && record->size >= 4 ? Get32(body) : 0;
        if (record->type == CLIPDR::OPERATION_DATA_RESPONSE ||
            errorType == CLIPDR::OPERATION_DATA_REQUEST) {
            handlers.HandleOperationResponse(record);  // takes the record
            bytes = nullptr;
        } else {
            handlers.HandleMsgOperation(record);
            handlers.getFormatList();
        }
    }
    g_sorrel_listener.store(nullptr);
    delete[] bytes;
    return 0;
}
