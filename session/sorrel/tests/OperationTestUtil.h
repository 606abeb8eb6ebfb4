// The operation engine's tests share this: a host listener whose callbacks
// are recorded, and an engine joined to the clipboard test peer through a
// real channel and manager.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ClipboardPeer.h"
#include "ClipdrManager.h"
#include "ClipdrOperationClient.h"
#include "ClipdrStrategy.h"
#include "SorrelTestUtil.h"

namespace sorreltest {

// What the host's listener was told. The callbacks carry no context, so the
// record is process-wide; each fixture clears it.
struct HostCalls {
    struct Notice {
        uint32_t code;
        uint32_t hostType;
        std::string text;
    };
    std::mutex mutex;
    std::vector<std::vector<uint32_t>> formatLists;
    std::vector<Notice> notices;
    int releases = 0;

    static HostCalls& Get() {
        static HostCalls calls;
        return calls;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        formatLists.clear();
        notices.clear();
        releases = 0;
    }
    std::vector<std::vector<uint32_t>> FormatLists() {
        std::lock_guard<std::mutex> lock(mutex);
        return formatLists;
    }
    std::vector<Notice> Notices() {
        std::lock_guard<std::mutex> lock(mutex);
        return notices;
    }
    int Releases() {
        std::lock_guard<std::mutex> lock(mutex);
        return releases;
    }
    static void SetClipFormatList(uint32_t* types, uint32_t count) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        Get().formatLists.emplace_back(types, types + count);
    }
    static void NoticeClipError(uint32_t code, uint32_t hostType, const char* text) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        Get().notices.push_back(Notice{code, hostType, text != nullptr ? text : ""});
    }
    static void ClipboardRelease() {
        std::lock_guard<std::mutex> lock(Get().mutex);
        ++Get().releases;
    }
};

// A host list as the host interface posts it (malloc'd).
inline CLIPDR::HostFormatList* MakeHostList(uint64_t serialNum,
                                            const std::vector<uint32_t>& types) {
    size_t bytes = sizeof(CLIPDR::HostFormatList) + sizeof(uint32_t) * types.size();
    CLIPDR::HostFormatList* list = static_cast<CLIPDR::HostFormatList*>(malloc(bytes));
    list->count = static_cast<uint32_t>(types.size());
    list->serialNum = serialNum;
    for (size_t i = 0; i < types.size(); ++i) {
        CLIPDR::HostFormatTypes(list)[i] = types[i];
    }
    return list;
}

// The engine as a test sees it: the policy can be set without a manager.
class TestEngine : public CLIPDR::CClipdrOperationClient {
public:
    void UseStrategy(CLIPDR::IOperationStrategy* strategy) { m_pStrategy.store(strategy); }
};

// An engine joined to the test peer through a channel and a manager, under
// a copy policy of the test's choice.
class EngineFixture : public ::testing::Test {
protected:
    void StartEngine(uint32_t uMode, uint32_t revCpySize = 0, uint32_t preloadFiles = 0) {
        HostCalls::Get().Clear();
        ASSERT_TRUE(host_.Start());
        host_.listener.setClipFormatList = &HostCalls::SetClipFormatList;
        host_.listener.noticeClipError = &HostCalls::NoticeClipError;
        host_.listener.clipboardRelease = &HostCalls::ClipboardRelease;
        host_.listener.bPreloadFiles = preloadFiles;
        SorrelStrategyInit init = BuildStrategyInit(SorrelStrategyIn{uMode, revCpySize, 0});
        ASSERT_EQ(strategy_.Init(&init), 0u);
        ASSERT_EQ(manager_.Init(&host_.channel), 0u);
        ASSERT_EQ(manager_.GetSendOperation(&sender_), 0u);
        ASSERT_EQ(engine_.Init(sender_, &strategy_), 0u);
        host_.Attach();
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            engine_.UnInit();
            engine_.WaitThreadExit();
            manager_.UnInit();
            manager_.WaitThreadExit();
        }
    }
    SorrelLogCapture log_;
    PeerHost host_;
    ClipboardPeer& peer_ = host_.peer;
    CLIPDR::COperationStrategy strategy_;
    CLIPDR::CClipdrManagerClient manager_;
    CLIPDR::ISendOperation* sender_ = nullptr;
    TestEngine engine_;
    bool started_ = false;
};

}  // namespace sorreltest
