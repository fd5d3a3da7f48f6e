// A creation's outside door: the stamp of a channel of this session directory recorded on the
// creation, the refusals that come before the creation is read (a disabled channel, both or
// neither of a channel and --off), and --off taking the door away.
#include <gtest/gtest.h>

#include "base/args.hpp"
#include "base/clock.hpp"
#include "channel/admission/share.hpp"
#include "channel/store.hpp"
#include "collection/creations/acts.hpp"
#include "collection/creations/edits.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

namespace fs = std::filesystem;
using test::J;

// run() passes a time this many milliseconds ahead of the real clock, so a stamp made during the
// call already has an age to print: 90 seconds, shown as "1m ago".
constexpr uint64_t kStampAge = 90'000;

struct ChannelFixture {
    test::TempDir home;
    test::TempDir folder;
    test::ScopedEnv tarn_home{"TARN_HOME", home.path().string()};
    test::ScopedEnv dir{"TARNKIT_SESSION_DIR", folder.path().string()};
    test::Standin standin;
    ArtifactContext ctx{standin.url(), "t", "ws-1"};

    // The control call is replaced for the whole process, so creating the fixture answers it
    // without a running daemon. The ws_base given here becomes the front of the stamped url. The
    // destructor takes the replacement away again, or it would stay in force for later tests.
    ChannelFixture() {
        channel::chancli_set_control([](std::string, Json) -> boost::asio::awaitable<Result<Json>> {
            co_return J(R"({"ok":true,"ws_base":"http://127.0.0.1:9/ws-test","machine_id":"m1","reason":""})");
        });
    }
    ~ChannelFixture() { channel::chancli_set_control(nullptr); }

    // Writes a channel record straight into the session's store under a fixed id, so tests can
    // name it. A failed ASSERT in here returns from door() only; the calling test carries on.
    void door(const char* id, const char* label, bool enabled) {
        Json r = channel::chan_new_record(label, "", "S1", 1);
        r["id"] = id;
        r["enabled"] = enabled;
        const fs::path store = channel::chan_store_at(folder.path()).dir;
        ASSERT_TRUE(channel::chan_write_file(store, store / (std::string(id) + ".json"), r));
    }
    Result<std::string> run(const std::string& id, std::vector<std::string> words) {
        words.insert(words.begin(), {"channel", id});
        return test::run(creation_channel(ctx, id, cli_args_split(words), now_ms() + kStampAge));
    }
    size_t requests() {
        size_t n = 0;
        for (const Json& e : standin.journal())
            if (json_str(e, "kind") == "http") ++n;
        return n;
    }
};

TEST(CreationChannel, StampsRefusesAndRemoves) {
    ChannelFixture f;
    f.door("c_1", "help desk", true);
    f.door("c_2", "closed", false);
    auto made = test::run(collection_post(f.ctx, "create", J(R"({"type":"creation","manifest":{"title":"C"}})")));
    ASSERT_TRUE(made);
    const std::string id = artifact_id_of(*made);

    // The channel is found by its label here, and the output names it by its id, c_1.
    auto carried = f.run(id, {"help desk"});
    ASSERT_TRUE(carried) << carried.error().message;
    EXPECT_TRUE(carried->starts_with(id + " now carries channel c_1\n  url       http://127.0.0.1:9/ws-test/session/S1/"
                                          "channel/c_1\n  guardian  "))
        << *carried;
    EXPECT_NE(carried->find("\n  as of     published 1m ago — a STAMP, not a reading."), std::string::npos) << *carried;
    Json stamp = manifest_of(*test::run(creation_fetch(f.ctx, id)))["channel"];
    EXPECT_EQ(test::keys_of(stamp),
              (std::vector<std::string>{"id", "label", "url", "guarded", "admission", "sandboxed", "stamped_at"}));
    EXPECT_EQ(stamp["admission"], "identified");
    // The stamp is added to the manifest beside what was there; the title must survive the edit.
    EXPECT_EQ(manifest_of(*test::run(creation_fetch(f.ctx, id)))["title"], "C");

    // Refusals come before the creation is even read.
    f.standin.reset();
    // reset() clears the journal but leaves the stored creation, since the same id is still used
    // by --off at the end. The count of zero requests therefore covers just these refusals.
    struct Case {
        std::vector<std::string> words;
        std::string refusal;
    };
    const std::string say_which = "say which: tarn creations channel <creationId> <channelIdOrLabel>   (or --off)";
    // An empty --channel= counts as no channel, and a channel together with --off is refused
    // whether it is given as a word or as a flag. The disabled channel is recognised from the
    // local store alone.
    const Case refusals[] = {
        {{"c_2"}, "channel c_2 is disabled — a creation must not advertise a door that answers 404.              "
                  "`tarn channel enable c_2` first"},
        {{"c_1", "--off"}, say_which},
        {{"--channel", "c_1", "--off"}, say_which},
        {{}, say_which},
        {{"--channel="}, say_which},
    };
    for (const Case& c : refusals) {
        auto refused = f.run(id, c.words);
        ASSERT_FALSE(refused) << c.refusal;
        EXPECT_EQ(refused.error().message, c.refusal);
    }
    EXPECT_EQ(f.requests(), 0u);

    auto off = f.run(id, {"--off"});
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, id + " no longer carries a channel — readers get no door\n");
    // The check accepts a null channel; it does not ask whether the key itself is gone.
    EXPECT_TRUE(manifest_of(*test::run(creation_fetch(f.ctx, id)))["channel"].is_null());
}

}  // namespace
}  // namespace tarn::collection
