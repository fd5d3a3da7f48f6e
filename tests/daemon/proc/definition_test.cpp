// Process specs: the order of the checks and their refusals, ports, restart words, and the
// defaults each exposure mode fills in.
#include <gtest/gtest.h>

#include "daemon/proc/definition.hpp"

namespace tarn::daemon {
namespace {

// Small JSON texts run through process_spec_parse and port_value, and the tests compare either the
// exact refusal or the filled-in spec. The helper dereferences the parse result unchecked, so each
// text must be valid JSON even where the spec in it is wrong. Refusals and ports are tables of
// input and expected outcome, while restart words are set one by one into a valid spec. The last
// two tests read the exposure variant, whose alternative tells whether a tunnel or a service was
// declared.
Json parse(std::string_view text) { return *json_parse(text); }

TEST(ProcessSpec, Refusals) {
    struct Case { const char* spec; const char* error; };
    // The rows follow the order of the checks: id, its characters, command, expose, then the port.
    // A spec that is not an object counts as one without an id. The id is trimmed before it is
    // judged and quoted, so " web.1 " is reported as 'web.1', and a letter outside ASCII is
    // refused. A missing expose and a null one get different messages, while a null tunnel or
    // service inside it counts as not declared.
    const Case cases[] = {
        {R"([])", "process spec missing 'id'"},
        {R"("web")", "process spec missing 'id'"},
        {R"({"command":"x"})", "process spec missing 'id'"},
        {R"({"id":"  ","command":"x"})", "process spec missing 'id'"},
        {R"({"id":7,"command":"x"})", "process spec missing 'id'"},
        {R"({"id":" web.1 ","command":"x"})", "process id 'web.1' must be alphanumeric/-/_"},
        {R"({"id":"wéb","command":"x"})", "process id 'wéb' must be alphanumeric/-/_"},
        {R"({"id":"web"})", "process spec missing 'command'"},
        {R"({"id":"web","command":" \t"})", "process spec missing 'command'"},
        {R"({"id":"web","command":"x"})", "process spec missing 'expose' (tunnel or service)"},
        {R"({"id":"web","command":"x","expose":null})", "expose must declare a tunnel or a service"},
        {R"({"id":"web","command":"x","expose":{}})", "expose must declare a tunnel or a service"},
        {R"({"id":"web","command":"x","expose":{"tunnel":null,"service":null}})",
         "expose must declare a tunnel or a service"},
        {R"({"id":"web","command":"x","expose":{"tunnel":{"port":1},"service":{"port":2}}})",
         "expose must declare EXACTLY ONE of tunnel/service, not both"},
        {R"({"id":"web","command":"x","expose":{"tunnel":{}}})", "expose.tunnel.port is required"},
        {R"({"id":"web","command":"x","expose":{"service":{"port":0}}})", "expose.service.port '0' out of range"},
        // The first failing check wins: a bad id hides a missing command.
        {R"({"id":"a b"})", "process id 'a b' must be alphanumeric/-/_"},
    };
    for (const auto& c : cases) {
        auto r = process_spec_parse(parse(c.spec));
        // Must stop the test on success, since there would be no error to read on the next line.
        ASSERT_FALSE(r) << c.spec;
        EXPECT_EQ(r.error().message, c.error) << c.spec;
    }
}

TEST(ProcessSpec, Ports) {
    // The label does two jobs: it opens each error message, and its last segment names the member
    // to read.
    const std::string label = "expose.tunnel.port";
    // An empty port marks a refusal; the error text is looked at only then.
    struct Case { const char* obj; std::optional<uint16_t> port; const char* error; };
    // A string may have a leading plus and leading zeros but no blanks, minus or hex. Whole-number
    // floats such as 80.0 are refused too. Out of range is a separate answer for numbers that were
    // read: "+070000" becomes 70000 and is quoted that way. The largest unsigned 64-bit value is
    // still read and called out of range, whereas the longer string of nines cannot be read and is
    // called not a port number.
    const Case cases[] = {
        {R"({"port":8080})", 8080, ""},
        {R"({"port":"8080"})", 8080, ""},
        {R"({"port":"+80"})", 80, ""},
        {R"({"port":"0080"})", 80, ""},
        {R"({"port":1})", 1, ""},
        {R"({"port":65535})", 65535, ""},
        {R"({})", {}, "expose.tunnel.port is required"},
        {R"({"port":null})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":" 80"})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":"80 "})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":"-80"})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":"+"})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":""})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":"0x50"})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":"99999999999999999999999"})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":-1})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":80.5})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":80.0})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":true})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":[80]})", {}, "expose.tunnel.port must be a port number"},
        {R"({"port":0})", {}, "expose.tunnel.port '0' out of range"},
        {R"({"port":"0"})", {}, "expose.tunnel.port '0' out of range"},
        {R"({"port":65536})", {}, "expose.tunnel.port '65536' out of range"},
        {R"({"port":"+070000"})", {}, "expose.tunnel.port '70000' out of range"},
        {R"({"port":18446744073709551615})", {}, "expose.tunnel.port '18446744073709551615' out of range"},
    };
    for (const auto& c : cases) {
        auto r = port_value(parse(c.obj), label);
        if (c.port) {
            ASSERT_TRUE(r) << c.obj << ": " << r.error().message;
            EXPECT_EQ(*r, *c.port) << c.obj;
        } else {
            ASSERT_FALSE(r) << c.obj;
            EXPECT_EQ(r.error().message, c.error) << c.obj;
        }
    }
    // The member read is the label's last segment.
    EXPECT_EQ(port_value(parse(R"({"p":5})"), "a.b.p"), 5);
}

TEST(ProcessSpec, RestartWords) {
    struct Case { Json word; RestartPolicy want; };
    // Case, surrounding blanks and the separator do not matter, so " On_Failure " and "onfailure"
    // agree. An unknown word, a number or null is not refused but falls back to always.
    const Case cases[] = {
        {"always", RestartPolicy::always},     {" On_Failure ", RestartPolicy::on_failure},
        {"onfailure", RestartPolicy::on_failure}, {"ON-FAILURE", RestartPolicy::on_failure},
        {"never", RestartPolicy::never},       {"No", RestartPolicy::never},
        {"sometimes", RestartPolicy::always},  {3, RestartPolicy::always},
        {nullptr, RestartPolicy::always},
    };
    for (const auto& c : cases) {
        // Everything but restart is the least a valid spec needs, so only the word under test can
        // change the result.
        Json spec = parse(R"({"id":"w","command":"x","expose":{"tunnel":{"port":1}}})");
        spec["restart"] = c.word;
        auto r = process_spec_parse(spec);
        ASSERT_TRUE(r) << c.word;
        EXPECT_EQ(r->restart, c.want) << c.word;
    }
    EXPECT_EQ(restart_policy_name(RestartPolicy::always), "always");
    // The canonical spelling uses a hyphen, a form the parser also accepts, so a printed name can
    // be read back.
    EXPECT_EQ(restart_policy_name(RestartPolicy::on_failure), "on-failure");
    EXPECT_EQ(restart_policy_name(RestartPolicy::never), "never");
}

TEST(ProcessSpec, TunnelModeDefaultsToTheProcessId) {
    // The null service beside the tunnel does not trip the refusal for declaring both.
    auto r = process_spec_parse(parse(
        R"({"id":"  web ","command":"npm","expose":{"tunnel":{"port":"3000","token":"t","tunnel_url":5},"service":null}})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, "web");
    // get_if gives null when the variant holds the other alternative, so the check after it has to
    // come before any member is read.
    const auto* t = std::get_if<TunnelExpose>(&r->expose);
    ASSERT_TRUE(t);
    // The default name is the trimmed id, not the raw "  web ".
    EXPECT_EQ(t->name, "web");
    EXPECT_EQ(t->port, 3000);
    EXPECT_EQ(t->token, "t");
    EXPECT_EQ(t->tunnel_url, std::nullopt);  // kept only when a string
    EXPECT_EQ(t->tunnel_host, std::nullopt);
    // A spec without restart gets the same policy as one with an unknown word.
    EXPECT_EQ(r->restart, RestartPolicy::always);
}

TEST(ProcessSpec, ServiceModeDefaultsAndMethods) {
    auto r = process_spec_parse(parse(
        R"({"id":"api","command":"x","expose":{"tunnel":null,"service":{"port":8000,"methods":["get",3,"put"]}}})"));
    ASSERT_TRUE(r) << r.error().message;
    const auto* s = std::get_if<ServiceExpose>(&r->expose);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "api");
    EXPECT_EQ(s->name, "api");
    EXPECT_EQ(s->workspace, "default");
    // The number 3 is skipped without refusing the spec; the remaining methods keep their order
    // and their lower case.
    EXPECT_EQ(s->methods, (std::vector<std::string>{"get", "put"}));
    // A missing server becomes an empty string, while a missing token stays distinguishable as no
    // value.
    EXPECT_EQ(s->server, "");
    EXPECT_EQ(s->token, std::nullopt);
    EXPECT_EQ(s->port, 8000);

    r = process_spec_parse(parse(
        R"({"id":"api","command":"x","expose":{"service":{"port":1,"id":"svc","workspace":"ws","server":"wss://m","token":"k","methods":"all"}}})"));
    ASSERT_TRUE(r);
    // The pointer has to be fetched again, because it pointed into the result that the second
    // parse replaced.
    s = std::get_if<ServiceExpose>(&r->expose);
    EXPECT_EQ(s->id, "svc");
    EXPECT_EQ(s->name, "svc");  // the service id, not the process id
    EXPECT_EQ(s->workspace, "ws");
    EXPECT_EQ(s->server, "wss://m");
    EXPECT_EQ(s->token, "k");
    // A methods value that is not an array yields an empty list, even the word "all", and the spec
    // is still accepted.
    EXPECT_TRUE(s->methods.empty());
}

}  // namespace
}  // namespace tarn::daemon
