// The C++ side of the stand-in harness: start, read the port, journal, switches, stop.
#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace tarn::test {
namespace {

TEST(StandinHarness, StartsJournalsAndTakesSwitches) {
    Standin s({"--switch", "echo_status=201"});
    ASSERT_GT(s.port(), 0);
    EXPECT_EQ(s.url(), fmt::format("http://127.0.0.1:{}", s.port()));

    EXPECT_TRUE(s.journal().empty());
    auto r = run_process({"/usr/bin/python3", "-c",
                          "import sys,urllib.request as u;"
                          "r=u.urlopen(u.Request(sys.argv[1]+'/_probe/echo',data=b'x',method='POST'));"
                          "print(r.status)",
                          s.url()});
    EXPECT_EQ(r.out, "201\n") << r.err;

    Json j = s.journal();
    // Exactly one entry also shows that the earlier journal read did not record itself.
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["path"], "/_probe/echo");
    EXPECT_EQ(j[0]["text"], "x");

    s.set_switch("echo_status", 200);
    s.reset();
    EXPECT_TRUE(s.journal().empty());
}

}  // namespace
}  // namespace tarn::test
