#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "mesh/sockets/wiresock.hpp"
#include "support/testing.hpp"

namespace tarn::mesh {
namespace {

using namespace std::chrono_literals;

// Values already waiting in the slot are taken in order; one sent with an error ends that wait as
// dropped and leaves the next value for the next wait; an empty slot times out, a closed one drops.
TEST(SlotWait, WaitingValuesErrorsTimeOutsAndClose) {
    Slot<int> slot(runtime().io().get_executor(), 8);
    ASSERT_TRUE(slot.try_send(ErrorCode{}, 1));
    ASSERT_TRUE(slot.try_send(ErrorCode{}, 2));
    ASSERT_TRUE(slot.try_send(ErrorCode(asio::error::operation_aborted), 3));
    ASSERT_TRUE(slot.try_send(ErrorCode{}, 4));

    for (int want : {1, 2}) {
        auto [end, v] = test::run(slot_wait<int>(slot, 30s));
        EXPECT_EQ(end, SlotEnd::value);
        EXPECT_EQ(v, want);
    }
    auto [failed, none] = test::run(slot_wait<int>(slot, 30s));
    EXPECT_EQ(failed, SlotEnd::dropped);
    EXPECT_FALSE(none);
    auto [end, v] = test::run(slot_wait<int>(slot, 30s));
    EXPECT_EQ(end, SlotEnd::value);
    EXPECT_EQ(v, 4);

    EXPECT_EQ(test::run(slot_wait<int>(slot, 20ms)).first, SlotEnd::timeout);
    slot.close();
    EXPECT_EQ(test::run(slot_wait<int>(slot, 30s)).first, SlotEnd::dropped);
}

}  // namespace
}  // namespace tarn::mesh
