// The service form's texts: the PATH it gives the service and the unit's quoting for systemd. The
// install itself, against the fake systemctl, is tests/e2e/test_service.py.
#include <gtest/gtest.h>

#include "daemon/life/service.hpp"

namespace tarn::daemon {
namespace {

TEST(Service, PathValue) {
    struct Case {
        const char* inherited;
        const char* dir;
        const char* want;
    } cases[] = {
        {"/usr/bin:/bin", "/opt/tarn", "/opt/tarn:/usr/bin:/bin"},
        {"/usr/bin:/opt/tarn", "/opt/tarn", "/usr/bin:/opt/tarn"},
        {"/opt/tarn/x:/bin", "/opt/tarn", "/opt/tarn:/opt/tarn/x:/bin"},
        {"", "/opt/tarn", "/opt/tarn"},
        {"/bin", "", "/bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(service_path_value(c.inherited, c.dir), c.want) << c.inherited;
}

TEST(Service, UnitQuotesEveryValue) {
    ServiceUnit u;
    u.home = "/h/50% \"x\" $y\\z";
    u.binary = "/b/t$rn";
    u.command = {"/h/tarn-boot.sh", "a b"};
    u.path_value = "/b:/usr/bin";
    u.log = "/h/logs/d%.log";
    auto text = service_unit_text(u);
    ASSERT_TRUE(text) << text.error().message;
    for (const char* line : {
             R"(Environment="TARN_HOME=/h/50%% \"x\" $y\\z")",
             R"(Environment="PATH=/b:/usr/bin")",
             R"(ExecStart="/h/tarn-boot.sh" "a b")",
             R"(ExecStop="/b/t$$rn" daemon stop)",
             "StandardOutput=append:/h/logs/d%%.log",
             "KillMode=mixed",
             "Restart=on-failure",
             "WantedBy=default.target",
         }) {
        EXPECT_NE(text->find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << *text;
    }
    u.home = "/h/with\nbreak";
    EXPECT_FALSE(service_unit_text(u));
}

}  // namespace
}  // namespace tarn::daemon
