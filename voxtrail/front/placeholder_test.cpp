#include <gtest/gtest.h>
#include "voxtrail/accessibility/ax_fake.h"
TEST(Placeholder, FakeRegistry) {
    voxtrail::fake::reset();
    voxtrail::fake::setRunning("a", {7, 8});
    EXPECT_EQ(voxtrail::registryFirstPid("a"), 7);
}
