// The federation connector's configuration rules and the pieces of its session that are pure:
// the link URLs, the start line and the service record registered on the cloud.
#include <cstdlib>

#include <gtest/gtest.h>

#include "mesh/federation/federation.hpp"
#include "mesh/federation/fedcli.hpp"
#include "mesh/federation/replicate.hpp"

namespace tarn::mesh {
namespace {

using namespace std::chrono_literals;

// Sets variables for one test and restores the unset state after it.
struct EnvScope {
    std::vector<std::string> names;
    void set(const char* name, const char* value) {
        ::setenv(name, value, 1);
        names.emplace_back(name);
    }
    ~EnvScope() {
        for (const auto& n : names) ::unsetenv(n.c_str());
    }
};

TEST(FedConfig, ReadersTreatEmptyAsUnset) {
    EnvScope env;
    env.set("FED_T_EMPTY", "");
    env.set("FED_T_LIST", " svc,,missing , ,x");
    EXPECT_FALSE(fed_env("FED_T_EMPTY"));
    EXPECT_EQ(fed_env_or("FED_T_EMPTY", "d"), "d");
    EXPECT_EQ(fed_env_list("FED_T_LIST"), (std::vector<std::string>{"svc", "missing", "x"}));
    EXPECT_TRUE(fed_env_list("FED_T_EMPTY").empty());

    const std::pair<const char*, std::chrono::milliseconds> ms[] = {
        {"250", 250ms}, {"0", 0ms}, {"", 2000ms}, {"abc", 2000ms}, {"-5", 2000ms}, {"12x", 2000ms},
        {" 7", 2000ms}, {"99999999999999999999999", 2000ms},
    };
    for (auto [text, want] : ms) {
        env.set("FED_T_MS", text);
        EXPECT_EQ(fed_env_ms("FED_T_MS", 2000ms), want) << text;
    }

    EXPECT_EQ(fed_replicate_pair("app"), (std::pair<std::string, std::string>{"app", "app"}));
    EXPECT_EQ(fed_replicate_pair("a:b:c"), (std::pair<std::string, std::string>{"a", "b:c"}));
    EXPECT_EQ(fed_link_url("ws://h:1//", "ws-x"), "ws://h:1/ws-x/ws");

    // The server keeps the consumer's position and the cloud its keys across restarts: both
    // names must come out the same from every run.
    ReplicateSettings rs{.local_ws = "W", .cloud_ws = "C", .local_log = "L", .cloud_log = "cl"};
    EXPECT_EQ(replicate_consumer(rs), "fed-repl:C/cl");
    EXPECT_EQ(replicate_idem(rs, 42), "fed:W/L:42");
}

TEST(FedConfig, RequiredFirstThenDefaults) {
    EnvScope env;
    env.set("FED_CLOUD_URL", "");
    env.set("FED_CLOUD_WS", "");
    env.set("FED_GUARDIAN_POLICY", "{}");
    ::testing::internal::CaptureStderr();
    auto r = fed_config_read();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing else is read before the stop
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "FED_CLOUD_URL is required (cloud mesh WS base)");
    env.set("FED_CLOUD_URL", "ws://cloud/");
    r = fed_config_read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "FED_CLOUD_WS is required (the cloud ws-inst-<id>)");

    env.set("FED_CLOUD_WS", "ws-inst-1");
    env.set("FED_REPLICATE", "app:cloud-app, logs");
    env.set("FED_GUARDIAN", "TRUE");  // exactly "1", "true" or "yes"
    env.set("RECONNECT_MS", "soon");
    r = fed_config_read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->guardian.enabled);
    EXPECT_EQ(r->reconnect, 2000ms);
    EXPECT_EQ(r->timeout, 30000ms);
    EXPECT_EQ(fed_start_line(*r), "[federation] LOCAL ws://127.0.0.1:8787/default -> CLOUD ws://cloud//ws-inst-1 | "
                                  "expose=[] replicate=[app:cloud-app, logs:logs] guardian=off");
    env.set("FED_GUARDIAN", "yes");
    env.set("FED_EXPOSE", "a, b");
    r = fed_config_read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->guardian.enabled);
    EXPECT_NE(fed_start_line(*r).find("expose=[a, b] replicate="), std::string::npos);
}

TEST(Federation, ServiceRecordForTheCloud) {
    struct Case {
        Json descriptor;
        Json record;
        size_t methods;
    } cases[] = {
        {{{"id", "svc"}, {"name", "Svc"}, {"methods", {"echo", "secret"}}, {"config", {{"federated", false}, {"k", 1}}}},
         {{"id", "svc"}, {"name", "Svc"}, {"config", {{"federated", true}, {"k", 1}, {"federation_peer", "default"}}},
          {"schema", {"echo", "secret"}}},
         2},
        // No methods, no config, a name of the wrong type: an empty list, a fresh object, the id.
        {{{"name", 3}}, {{"id", "svc"}, {"name", "svc"}, {"config", {{"federated", true}, {"federation_peer", "default"}}},
                         {"schema", Json::array()}}, 0},
        // A config that is not an object is passed on untouched; a methods object counts none.
        {{{"config", "raw"}, {"methods", {{"echo", {}}}}},
         {{"id", "svc"}, {"name", "svc"}, {"config", "raw"}, {"schema", {{"echo", {}}}}}, 0},
        {nullptr, {{"id", "svc"}, {"name", "svc"}, {"config", {{"federated", true}, {"federation_peer", "default"}}},
                   {"schema", Json::array()}}, 0},
    };
    for (const auto& c : cases) {
        auto [record, methods] = federation_service_record("svc", c.descriptor, "default");
        EXPECT_EQ(record.dump(), c.record.dump()) << c.descriptor.dump();
        EXPECT_EQ(methods, c.methods) << c.descriptor.dump();
    }
}

}  // namespace
}  // namespace tarn::mesh
