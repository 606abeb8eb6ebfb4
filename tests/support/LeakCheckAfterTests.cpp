// Test programs whose libraries run threads until exit (GL drivers, the web
// engine) link this in: the leak check runs once the tests are done, while
// those threads are still running or parked, instead of at exit, where the
// libraries' exit handlers end them while the checker stops the world. A
// thread caught half-way through its end crashes the checker, and the
// program then fails although no test did.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

class LeakCheckAfterTests : public ::testing::Environment {
public:
    void TearDown() override {
#if defined(__SANITIZE_ADDRESS__)
        // Ends the program with the checker's status when something leaked;
        // the check at exit does not run again.
        __lsan_do_leak_check();
#endif
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new LeakCheckAfterTests);

}  // namespace
