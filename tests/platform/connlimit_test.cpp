// The connection caps of the daemon's listeners: a listener's own cap and the process's descriptor
// budget, the slot a connection holds until it is dropped, the refusal's clean close, and the
// descriptor limit raised to the hard one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/connlimit.hpp"

namespace tarn::plat {
namespace {

TEST(ConnectionSlots, TheCapAndTheBudgetBoundWhatIsOpenAndADroppedHoldFreesItsSlot) {
    DescriptorBudget budget(6);
    ConnectionSlots plain(3, 1, budget);
    ConnectionSlots proxy(10, 2, budget);

    std::vector<std::shared_ptr<void>> held;
    for (int i = 0; i < 3; ++i) held.push_back(plain.take().hold);
    ASSERT_TRUE(held.back());
    auto first = plain.take();
    EXPECT_FALSE(first.hold);
    EXPECT_TRUE(first.full_began);
    auto second = plain.take();
    EXPECT_FALSE(second.hold);
    EXPECT_FALSE(second.full_began);  // one log line for a run of refusals
    held.pop_back();
    auto again = plain.take();
    ASSERT_TRUE(again.hold);
    EXPECT_EQ(again.refused_while_full, 2u);
    EXPECT_EQ(plain.open(), 3u);

    // The proxy's own cap is far, but the budget has 3 of 6 left: one proxied connection fits.
    auto p1 = proxy.take();
    ASSERT_TRUE(p1.hold);
    EXPECT_FALSE(proxy.take().hold);
    EXPECT_EQ(budget.used(), 5u);
    p1.hold.reset();
    again.hold.reset();
    held.clear();
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(plain.open(), 0u);
    EXPECT_EQ(proxy.open(), 0u);
}

TEST(ConnectionRefuse, TheAnswerArrivesWholeAndTheCloseIsClean) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::write(sv[1], "GET / HTTP/1.1\r\n\r\n", 18), 18);
    connection_refuse(sv[0], "busy\n");
    ::close(sv[0]);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    EXPECT_EQ(n, 0);  // an end of stream, not a reset
    EXPECT_EQ(got, "busy\n");
    ::close(sv[1]);
}

TEST(DescriptorLimit, RaisingTakesTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto raised = descriptor_limit_raise();
    ASSERT_TRUE(raised) << raised.error().message;
    EXPECT_EQ(*raised, before.rlim_max == RLIM_INFINITY ? uint64_t(RLIM_INFINITY) : uint64_t(before.rlim_max));
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tarn::plat
