// What the tests of a redirection client share, in pellow's and in lomacy's:
// a client that finds the test's one device in place of the machine's bus,
// and the map information a map-control client last reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "RedirClient.h"
#include "TestSupport.h"
#include "UsbDevice.h"
#include "pellow/FakeUsbip.h"

namespace pellowtest {

constexpr uint64_t kDeviceId = 0x020301;  // 1-3.2

class TestRedirClient : public pellow::RedirClient {
public:
    using RedirClient::RedirClient;
    // The machine's bus has no devices: the client finds the test's one.
    std::shared_ptr<pellow::UsbDevice> find_device(uint64_t id) override;
};

// The client's log and event library, and the test's device (1-3.2) on the
// USB/IP stand-in, which takes the place of the kernel's until the end of
// the test.
void SetUpRedirTest(const testsupport::TempRoot& root, FakeUsbip& fake);

struct MapInfos {
    std::mutex mutex;
    std::string last;
    static void Report(void* ctx, const char* json, size_t len);
    bool Shows(const std::string& text);
};

}  // namespace pellowtest
