// What the tests of the terminal manager's link and of the time-query service
// share: the VDC fixture with the client version, the hardware identity from
// ostrel, the run flag and a fresh exception ring.
#pragma once

#include <gtest/gtest.h>

#include "AgentService.h"
#include "ServiceManager.h"
#include "TcmgrdProtocol.h"
#include "Torvin/AgentProtocol.h"
#include "VdcFixture.h"
#include "nadrel/RingBufferInterface.h"

namespace tcmgrdtest {

constexpr const char* kSerial = "SN-0042";
constexpr const char* kMac = "0a:1b:2c:3d:4e:5f";

class LinkTest : public vdctest::VdcTest {
protected:
    void SetUp() override {
        vdctest::VdcTest::SetUp();
        root_.WriteFile("/etc/morvane/hastor/version", "5.9.0.40\n");
        torvin::AgentHardInfo info;
        info.sn = kSerial;
        info.mac = kMac;
        auto payload = info.Encode();
        AgentService::GetInstance()->ProcessMessage(torvin::AGT_MSG_HARD_INFO, payload.data(),
                                                    static_cast<uint32_t>(payload.size()));
        SetServiceRunning(true);
        RingBufferDestroy();
        ASSERT_EQ(RingBufferCreate(100, tccm::kExceptionRecordLength), 0);
    }
    void TearDown() override {
        RingBufferDestroy();
        SetServiceRunning(false);
        vdctest::VdcTest::TearDown();
    }
};

}  // namespace tcmgrdtest
