// How a channel is reached from outside: the base address asked of the daemon (through a stand-in
// control call), the address lines and members built on it, the share-link mint against the
// server stand-in, and the stamp a published creation carries.
#include <gtest/gtest.h>

#include "channel/admission/share.hpp"
#include "channel/store.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/ids/project.hpp"
#include "support/testing.hpp"

namespace tarn::channel {
namespace {

namespace fs = std::filesystem;
using test::J;
using test::ScopedEnv;
using test::TempDir;

// Member order matters here: both temp directories come before the environment overrides built
// from their paths, and members are destroyed in reverse, so each override is gone before its
// directory.
struct ShareEnv {
    TempDir home;
    TempDir folder;
    ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    ScopedEnv dir{"TARNKIT_SESSION_DIR", folder.path().string()};
    std::vector<Json> asked;  // every control request, {"cmd", members...}
    // Read at the moment of each control call, so a test changes the daemon's reply by assigning
    // it between calls. An object with a string "error" member becomes a failed Result carrying
    // that text instead of a reply.
    Json answer = J(R"({"ok":true,"ws_base":"http://127.0.0.1:9/ws-test","machine_id":"m1","reason":""})");

    ShareEnv() {
        // The hook captures this, so the fixture has to stay at one address while it is installed.
        // Requests are recorded before the reply is chosen, so a failing call shows up in asked
        // too.
        chancli_set_control([this](std::string cmd, Json members) -> boost::asio::awaitable<Result<Json>> {
            Json seen = Json{{"cmd", cmd}};
            seen.update(members);
            asked.push_back(seen);
            if (json_str(answer, "error")) co_return fail(*json_str(answer, "error"));
            co_return answer;
        });
    }
    // Clears the hook before the members it reaches are destroyed; a later control call would
    // otherwise write into a dead fixture.
    ~ShareEnv() { chancli_set_control(nullptr); }

    // Writes the record straight to its file, named after its id, with no channel lock taken.
    // Putting the same id again replaces what the next lookup reads, which is how a test switches
    // a channel off and on.
    Json put(Json record) {
        const fs::path dir = chan_store_at(folder.path()).dir;
        EXPECT_TRUE(chan_write_file(dir, dir / (record["id"].get<std::string>() + ".json"), record));
        return record;
    }
    ChannelContext context() const { return ChannelContext{folder.path(), "S1"}; }
};

// The id made by chan_new_record is overwritten with a fixed one, so the expected addresses and
// messages can be written out literally.
Json door(const char* id, const char* label) {
    Json r = chan_new_record(label, "", "S1", 1);
    r["id"] = id;
    return r;
}

TEST(ChannelShare, BaseAddressAndAddressLines) {
    ShareEnv env;
    ChannelBase base = test::run(chancli_daemon_chan_url(env.context(), false));
    // No channel yet: the daemon is told so, and nothing is provisioned.
    EXPECT_EQ(env.asked.back(), J(R"({"cmd":"chan_url","provision":false,"has_channels":false})"));
    EXPECT_EQ(base.ws_base, "http://127.0.0.1:9/ws-test");
    // The project id is derived from the daemon's machine id together with the session folder, so
    // the expected value has to be computed from this run's temp path.
    EXPECT_EQ(base.project_id, project_id("m1", env.folder.path().string()));
    EXPECT_EQ(base.problem, "");

    const Json r = env.put(door("c_1", "one"));
    base = test::run(chancli_daemon_chan_url(env.context(), true));
    // Saving one channel is what turns has_channels true; provision simply mirrors the second
    // argument.
    EXPECT_EQ(env.asked.back(), J(R"({"cmd":"chan_url","provision":true,"has_channels":true})"));
    EXPECT_EQ(chancli_url_lines(base, r, "  "), "  url       http://127.0.0.1:9/ws-test/session/S1/channel/c_1\n"
                                                 "  skill     http://127.0.0.1:9/ws-test/session/S1/channel/c_1/skill.md\n");
    Json out = Json::object();
    chancli_url_members(out, base, r);
    // With an address present there are exactly these members in this order, and no
    // unpublished_reason.
    EXPECT_EQ(test::keys_of(out), (std::vector<std::string>{"url", "skill_url", "published"}));

    // A daemon without a workspace, and one that is not there at all, both leave a reason.
    env.answer = J(R"({"ok":true,"ws_base":"","machine_id":"","reason":"this machine is not attached to a workspace yet"})");
    base = test::run(chancli_daemon_chan_url(env.context(), false));
    EXPECT_EQ(base.project_id, "");
    EXPECT_EQ(chancli_url_lines(base, r, ""), "url       none yet — this machine is not attached to a workspace yet\n");
    env.answer = J(R"({"error":"no daemon is running"})");
    base = test::run(chancli_daemon_chan_url(env.context(), false));
    out = Json::object();
    chancli_url_members(out, base, r);
    // A failed control call is no error for the caller: its message becomes the reason, url turns
    // into an explicit null and skill_url is left out.
    EXPECT_EQ(out, J(R"({"url":null,"published":false,"unpublished_reason":"no daemon is running"})"));
}

// The number and unit are read apart and then multiplied: "2H" is 2 * 3600 = 7200 and "1w" is 7 *
// 86400 = 604800. The unit's case and outer spaces don't matter, and a bare number is seconds. In
// the overflow case the digits alone fit 64 bits; only the product with 604800 does not.
TEST(ChannelShare, DurationReader) {
    struct Case { const char* text; uint64_t secs; };
    for (const Case& c : {Case{"90", 90}, Case{"2H", 7200}, Case{"1w", 604800}, Case{" 3d ", 259200}, Case{"15m", 900}})
        EXPECT_EQ(chancli_duration_seconds(c.text).value(), c.secs) << c.text;
    EXPECT_EQ(chancli_duration_seconds(" ").error().message, "empty duration");
    EXPECT_EQ(chancli_duration_seconds("h").error().message, "'h' is not a duration — try 90m, 2h, 3d");
    EXPECT_EQ(chancli_duration_seconds("5x").error().message, "unknown duration unit 'x' — one of s, m, h, d, w");
    // Too large for 64 bits is no duration, not a wrapped small one.
    EXPECT_FALSE(chancli_duration_seconds("99999999999999999w"));
}

TEST(ChannelShare, MintAgainstTheServer) {
    ShareEnv env;
    test::Standin s{{"--routes", "links"}};
    env.put(door("c_1", "one"));
    // The machine id is checked before the sign-in, since at this point both are missing and only
    // the id is reported.
    EXPECT_EQ(test::run(channel_share_command(env.context(), "one", {})).error().message,
              "this machine has no id yet, so a link would name no service to call");
    test::write_file(env.home.path() / "machine-id", "m1\n");
    auto mint = [&](FlagMap flags) { return test::run(channel_share_command(env.context(), "one", std::move(flags))); };

    auto r = mint({{"expires", "2H"}});
    EXPECT_EQ(r.error().message, "not signed in — run `tarn login` first");
    // The saved address ends in a slash, yet the journal below must show exactly "/auth/links", so
    // the join may not double it. The token's workspace claim is the source of workspace_id in the
    // body.
    ASSERT_TRUE(credentials_save(Credentials{s.url() + "/", test::token_with(R"({"workspace":"ws-test"})"), {}, {}, {}}));

    r = mint({{"expires", "2H"}, {"label", "for ann"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->link["code"], "tk-1");
    EXPECT_EQ(r->body["exp_seconds"], 7200);
    EXPECT_EQ(r->body["workspace_id"], "ws-test");
    // The journal keeps the request body as raw text, so it is parsed again to compare what was
    // really sent with the body the command reports.
    Json posted;
    for (const Json& e : s.journal())
        if (json_str(e, "path") == "/auth/links") posted = J(e["text"].get<std::string>().c_str());
    EXPECT_EQ(posted, r->body);
    EXPECT_EQ(posted["label"], "for ann");

    EXPECT_EQ(mint({{"expires", "5x"}}).error().message, "unknown duration unit 'x' — one of s, m, h, d, w");
    EXPECT_EQ(mint({{"producer", " "}}).error().message, "--producer needs a value: share|own");
    // An empty expiry counts as none given: the member is omitted, not sent as 0.
    EXPECT_FALSE(mint({{"expires", ""}})->body.contains("exp_seconds"));

    s.set_switch("links_mint", "401");
    const std::string text = mint({}).error().message;
    const std::string head = "could not mint the link: ";
    ASSERT_TRUE(text.starts_with(head)) << text;
    const size_t gap = text.find("\n\n");
    ASSERT_NE(gap, std::string::npos);
    const std::string why = text.substr(gap + 2);
    EXPECT_TRUE(why.starts_with("Minting a share link is a HUMAN act, and this machine's credential is not one."));
    // The length pins the rest of the long explanation without repeating it, so rewording that
    // text means updating this number.
    EXPECT_EQ(why.size(), 681u);

    // Any other refusal carries no explanation.
    s.set_switch("links_mint", nullptr);
    EXPECT_EQ(test::run(channel_share_command(env.context(), "nope", {})).error().message, "channel not found");
}

TEST(ChannelShare, CreationStamp) {
    ShareEnv env;
    Json r = door("c_1", "one");
    r["enabled"] = "no";  // only the boolean false disables
    // A sandbox object holding only a sessions map does not make the channel sandboxed, as the
    // stamp below shows.
    r["sandbox"] = J(R"({"sessions":{"a":"S2"}})");
    env.put(r);
    // This call takes a label or an id but no context; the fixture's TARNKIT_SESSION_DIR points it
    // at the folder.
    auto stamp = test::run(chancli_channel_urls("one"));
    ASSERT_TRUE(stamp) << stamp.error().message;
    EXPECT_EQ(test::keys_of(*stamp), (std::vector<std::string>{"id", "label", "url", "guarded", "admission", "sandboxed",
                                                              "stamped_at"}));
    EXPECT_EQ((*stamp)["url"], "http://127.0.0.1:9/ws-test/session/S1/channel/c_1");
    EXPECT_EQ((*stamp)["sandboxed"], false);
    EXPECT_EQ(env.asked.back()["provision"], true);

    r["enabled"] = false;
    env.put(r);
    EXPECT_EQ(test::run(chancli_channel_urls("c_1")).error().message,
              "channel c_1 is disabled — a creation must not advertise a door that answers 404.              "
              "`tarn channel enable c_1` first");
    EXPECT_EQ(test::run(chancli_channel_urls("c_9")).error().message,
              "no channel `c_9` in this session directory — `tarn channel list` shows what is here");

    r["enabled"] = true;
    env.put(r);
    // The channel is enabled again first, because the disabled refusal would otherwise hide the
    // missing address.
    env.answer = J(R"({"error":"connection refused"})");
    EXPECT_EQ(test::run(chancli_channel_urls("c_1")).error().message,
              "channel c_1 has no public address yet (connection refused) — a creation that carries a null URL is a"
              "              door nobody can open and nothing that says so");
}

}  // namespace
}  // namespace tarn::channel
