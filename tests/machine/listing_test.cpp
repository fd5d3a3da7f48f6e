// The session listing's pages, cursor and visibility rule over a small live table, and the
// machine information reply.
#include <gtest/gtest.h>

#include "machine/dispatch.hpp"
#include "machine/sessions/listing.hpp"
#include "session/livetable.hpp"
#include "support/testing.hpp"

namespace tarn::machine {
namespace {

using test::J;

// Fills live session tables with rows of known ids and checks the JSON that list_sessions_reply
// builds from them, at the end also through machine_rpc_request. The title length given for a row
// sets how large its entry becomes, which is how the budget test controls what fits on a page.
// Entries come in the order of their session ids, start after the cursor and stop at the byte
// budget; while more remain, the last id on the page is the next cursor.
session::SessionRow listing_row(const std::string& id, std::optional<std::string> ws, size_t title_len = 0) {
    session::SessionRow r;
    r.sessionId = id;
    r.directory = "/w/" + id;
    r.startedBy = "daemon";
    r.workspace = std::move(ws);
    r.metadata = Json::object();
    if (title_len) r.metadata["customTitle"] = std::string(title_len, 'x');
    return r;
}

std::vector<std::string> page_ids(const Json& reply) {
    std::vector<std::string> out;
    for (const Json& e : reply["sessions"]) out.push_back(e["sessionId"]);
    return out;
}

TEST(MachineListing, PagesCursorAndCounts) {
    session::LiveSessions live;
    // Put in out of order on purpose: the sorted pages below are the listing's doing, not the
    // insertion order's.
    for (const char* id : {"c", "a", "b"}) live.put(listing_row(id, "ws-1"));
    // A row of another workspace, which must show up neither in the pages nor in total.
    live.put(listing_row("z-other", "ws-2"));
    live.put(listing_row("n-own", std::nullopt));

    // total counts all rows visible to the caller, not those left after the cursor. found is null
    // without a cursor and otherwise tells whether the cursor names a visible row. The cursor "bb"
    // matches nothing, yet the page resumes at the next greater id, "c", so a session that has
    // gone does not send the reader back to the start.
    struct Row {
        const char* args;
        bool own;
        std::vector<std::string> ids;
        Json next;
        uint64_t total;
        Json found;
    } rows[] = {
        {"{}", true, {"a", "b", "c", "n-own"}, nullptr, 4, nullptr},
        {R"({"after": "b"})", true, {"c", "n-own"}, nullptr, 4, true},
        {R"({"after": "bb"})", true, {"c", "n-own"}, nullptr, 4, false},
        {R"({"after": "zz"})", true, {}, nullptr, 4, false},
        // On an attached connection a session without a workspace is neither listed nor counted.
        {"{}", false, {"a", "b", "c"}, nullptr, 3, nullptr},
        {R"({"after": "n-own"})", false, {}, nullptr, 3, false},
        // Members of the wrong type read as absent.
        {R"({"after": 5, "limit_bytes": "10"})", true, {"a", "b", "c", "n-own"}, nullptr, 4, nullptr},
        {R"([{"after": "b"}])", true, {"a", "b", "c", "n-own"}, nullptr, 4, nullptr},
    };
    for (const Row& r : rows) {
        const Json arg = J(r.args);
        Json reply = list_sessions_reply(&live, std::string("ws-1"), r.own, &arg);
        // All four members are present in each reply, with null where there is nothing to say.
        EXPECT_EQ(test::keys_of(reply), (std::vector<std::string>{"sessions", "nextCursor", "total", "cursorFound"}));
        EXPECT_EQ(page_ids(reply), r.ids) << r.args;
        EXPECT_EQ(reply["nextCursor"], r.next) << r.args;
        EXPECT_EQ(reply["total"], r.total) << r.args;
        EXPECT_EQ(reply["cursorFound"], r.found) << r.args;
    }
    // A null argument pointer behaves like an empty object. The entry gains a sessionLinkCount
    // although the row's metadata was empty, and it does not carry the workspace.
    const Json entry = list_sessions_reply(&live, std::string("ws-1"), true, nullptr)["sessions"][0];
    EXPECT_EQ(entry, J(R"({"sessionId":"a","startedBy":"daemon","directory":"/w/a","active":false,
                          "metadata":{"sessionLinkCount":0}})"));
}

TEST(MachineListing, TheBudgetBoundsAPage) {
    session::LiveSessions live;
    // Each entry is about 600 bytes of compact JSON.
    for (const char* id : {"s1", "s2", "s3"}) live.put(listing_row(id, "ws-1", 520));
    const Json small = J(R"({"limit_bytes": 10})");
    Json first = list_sessions_reply(&live, std::string("ws-1"), true, &small);
    const size_t entry_size = json_compact(first["sessions"][0]).size();
    // These bounds give the one-entry page its meaning: one entry fits into 1000 bytes and two do
    // not, so the page holds just s1 whether the budget of 10 is taken literally or raised as far
    // as 1000.
    ASSERT_GT(entry_size, 500u);
    ASSERT_LT(entry_size, 999u);
    EXPECT_EQ(page_ids(first), std::vector<std::string>{"s1"});
    EXPECT_EQ(first["nextCursor"], "s1");
    // Only s3 is left after s2, so the cursor is null although the budget is as tight as before.
    const Json next = J(R"({"limit_bytes": 10, "after": "s2"})");
    Json last = list_sessions_reply(&live, std::string("ws-1"), true, &next);
    EXPECT_EQ(page_ids(last), std::vector<std::string>{"s3"});
    EXPECT_EQ(last["nextCursor"], nullptr);

    // A single entry above the budget still comes back alone.
    session::LiveSessions big;
    // The title alone is 3000 bytes, three times the budget used below. Without the rule that a
    // page holds at least one entry, a reader could never get past such a row.
    big.put(listing_row("b1", "ws-1", 3000));
    big.put(listing_row("b2", "ws-1", 3000));
    const Json budget = J(R"({"limit_bytes": 1000})");
    Json page = list_sessions_reply(&big, std::string("ws-1"), true, &budget);
    EXPECT_EQ(page_ids(page), std::vector<std::string>{"b1"});
    EXPECT_EQ(page["nextCursor"], "b1");
    // The default budget holds both.
    Json whole = list_sessions_reply(&big, std::string("ws-1"), true, nullptr);
    EXPECT_EQ(page_ids(whole), (std::vector<std::string>{"b1", "b2"}));
}

TEST(MachineListing, EmptyTableAndMachineInfoReply) {
    MachineState st;
    st.machineId = "m1";
    st.workspace = "ws-1";
    st.pid = 42;
    st.metadata = J(R"({"displayName": "box", "address": null})");
    st.metadataVersion = 3;
    // The context holds no live table, and the listing below answers with an empty page, not an
    // error.
    MachineCallContext ctx{machine_state_cell(st), nullptr, nullptr};
    mesh::MeshIncomingCall call;
    call.method = "listSessions";
    // Over the call path the options object is the first element of the argument array; handed
    // directly to list_sessions_reply, as in the first test, such an array reads as no options.
    call.args = J(R"([{"limit_bytes": 10}])");
    MachineReply listed = test::run(machine_rpc_request(call, ctx));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->dump(), R"({"sessions":[],"nextCursor":null,"total":0,"cursorFound":null})");

    call.method = "getMachineInfo";
    call.args = Json::array();
    MachineReply info = test::run(machine_rpc_request(call, ctx));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(test::keys_of(*info), (std::vector<std::string>{"machineId", "metadata", "metadataVersion",
                                                              "daemonState", "daemonStateVersion"}));
    EXPECT_EQ((*info)["machineId"], "m1");
    EXPECT_EQ((*info)["metadata"]["displayName"], "box");
    EXPECT_EQ((*info)["metadataVersion"], 3);
    // Built from the state's own fields; status was never set here, so "running" is its default.
    EXPECT_EQ((*info)["daemonState"], J(R"({"status": "running", "machineId": "m1", "pid": 42})"));
    EXPECT_EQ((*info)["daemonStateVersion"], 1);
}

}  // namespace
}  // namespace tarn::machine
