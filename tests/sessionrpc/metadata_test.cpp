// The metadata and configuration patches against the documents stand-in: the key block of a sealed
// session is the only copy of its key, so neither patch clears or replaces it, even on a daemon
// that has just restarted and holds nothing in memory; a plaintext session's patch is stored as
// sent.
#include <gtest/gtest.h>

#include "session/transcript_fixture.hpp"
#include "sessionrpc/dispatch.hpp"

namespace tarn::sessionrpc {
namespace {

using session::testing::TranscriptFixture;
using test::J;

class MetadataPatch : public TranscriptFixture {
protected:
    // The daemon after a restart: the same state folder and server, nothing in memory.
    session::ManagerHandle restarted() {
        return session::session_manager_new(f.s.url() + "/", "ws1", Credentials{.server = f.s.url(), .token = "tok"},
                                            std::make_shared<session::LiveSessions>(), "m1", "host1");
    }
    Json call(session::ManagerHandle m, const std::string& sid, const std::string& method, Json params) {
        ::testing::internal::CaptureStderr();
        auto r = test::run(session_rpc_dispatch(m, sid, method, std::move(params), session::CallerIdentity{}));
        ::testing::internal::GetCapturedStderr();
        if (!r) throw std::runtime_error(method + ": " + r.error().message);
        return *r;
    }
    // A session opened once, with one row in its chat log (sealed when the session is).
    void with_a_row(const std::string& sid) {
        auto log = test::run(session::session_dek_get(f.m, sid));
        if (!log) throw std::runtime_error(log.error().message);
        if (!test::run(e2elog_append(*log, J(R"({"text":"hi"})"), log->context, std::nullopt)))
            throw std::runtime_error("append failed");
    }
};

TEST_F(MetadataPatch, ASealedSessionsKeyBlockIsNeverClearedOrReplaced) {
    const Json planted = J(R"({"v":2,"epoch":1,"to":{"ab":"c2VhbGVk"}})");
    struct Case {
        std::string sid;
        bool sealed;
        bool marker;  // the seal marker stays; else only the chat log's sealed rows tell
    };
    for (const Case& c : {Case{"by-marker", true, true}, Case{"by-rows", true, false}, Case{"plain", false, false}}) {
        SCOPED_TRACE(c.sid);
        if (c.sealed)
            preset_sealed(c.sid);
        else
            preset_plain(c.sid);
        with_a_row(c.sid);
        if (!c.marker) std::filesystem::remove(session::seal_marker_path(f.m->state_dir, c.sid));
        const Json before = f.doc("session-" + c.sid);
        session::ManagerHandle m = restarted();

        Json reply = call(m, c.sid, "updateMetadata", Json{{"newMetadata", {{"e2ee", nullptr}, {"customTitle", "x"}}}});
        EXPECT_EQ(reply["success"], true);
        reply = call(m, c.sid, "updateConfig", Json{{"patch", {{"e2ee", planted}, {"color", "red"}}}});
        EXPECT_EQ(reply["success"], true);

        const Json after = f.doc("session-" + c.sid);
        EXPECT_EQ(after["customTitle"], "x");
        EXPECT_EQ(after["color"], "red");
        if (c.sealed)
            EXPECT_EQ(after["e2ee"], before["e2ee"]);
        else
            EXPECT_EQ(after["e2ee"], planted);  // a plaintext session's patch is stored as sent
    }
}

}  // namespace
}  // namespace tarn::sessionrpc
