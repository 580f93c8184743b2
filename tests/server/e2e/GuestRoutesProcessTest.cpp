#include <gtest/gtest.h>

#include "GuestRouteSession.h"

namespace brennix::test {
namespace {

// A machine made over the routes, as a client makes one, boots the test guest's kernel through
// the real brennix: quick-create, a file serial port, then the guest's boot files put into its
// bundle while the application is down; start, the guest's console in the serial file, stop.
class GuestRoutesProcessTest : public GuestRouteProcessTest {
protected:
    static constexpr const char* kGuest = "guest";
};

TEST_F(GuestRoutesProcessTest, QuickCreatedMachineBootsTheGuestKernelAndStops) {
    if (!guest_) return;
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer";
    ASSERT_TRUE(session_->createTestGuest(kGuest, *guest_));
    session_->bootAndStop(kGuest);
    EXPECT_EQ(fixture_->stop(), 0);
}

}  // namespace
}  // namespace brennix::test
