// The issue operations and views through the one JSON entry: each op's reply and errors, the
// notify decision, hostile ids, search, resume, retract, assign; and the list rows and oracle view.
#include <gtest/gtest.h>

#include "issue/storage/ops.hpp"
#include "issue/rpc.hpp"
#include "issue/storage/views.hpp"
#include "support/testing.hpp"

namespace tarn::issue {
namespace {

namespace fs = std::filesystem;

// A store with one issue in progress, one paused and one archived. The highest number sits under
// archive/, so a new issue gets 0013 (12 + 1) only if the archive is counted when numbering.
struct Project {
    test::TempDir dir;
    Project() {
        fs::create_directories(dir / ".git");
        // The only fixture that is both in progress and owned, which is what a comment needs
        // before it yields a notice; `w-1` is the session the notices go to.
        write("0001.md", "---\nid: \"0001\"\ntitle: Fix the login\nstatus: \"in_progress\"\nowner: \"w-1\"\n---\n");
        write("0007.md", "---\nid: \"0007\"\ntitle: \"Seven\"\nstatus: \"paused\"\nscope: \"project\"\n---\n");
        write("archive/0012.md", "---\nid: \"0012\"\ntitle: \"Twelve\"\nstatus: \"archived\"\n---\n");
    }
    // `rel` may name a subdirectory, as archive/0012.md does, so the parent directories are made
    // before the file is written.
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((dir / ".tarnkit/issues" / rel).parent_path());
        test::write_file(dir / ".tarnkit/issues" / rel, text);
    }
    // Fills in `cwd` only when the request has none. The default lies below the project root, so
    // these calls also depend on the root being found from a subdirectory. Without a `ctx` no
    // closer is given.
    Json call(std::string text, const IssueRpcContext& ctx = {}) {
        Json req = test::J(text.c_str());
        if (!req.contains("cwd")) req["cwd"] = (dir / "sub").string();
        return issue_rpc(req, ctx);
    }
};

// Keeps the order of the rows, so comparing with a literal list checks the sorting as well as the
// membership.
std::vector<std::string> ids(const Json& rows) {
    std::vector<std::string> out;
    for (const Json& r : rows) out.push_back(r["id"]);
    return out;
}

// The steps share one store: the two successful adds become 0013 and 0014, and the list checks
// further down count on them. The refused adds must not leave a file, or those lists would grow.
TEST(IssueRpc, AddListShowAndUnknownOps) {
    Project p;
    // Makes the default `cwd` of `call` a real directory; the other tests pass the same path
    // without creating it.
    fs::create_directories(p.dir / "sub");
    // With no title given, the title is the trimmed body. Project scope needs no session, and
    // `ready:false` is what makes the issue untriaged.
    Json added = p.call(R"({"op":"add","body":"  Parser drops the last token  ","scope":"project","ready":false})");
    EXPECT_EQ(added["id"], "0013");
    EXPECT_EQ(added["title"], "Parser drops the last token");
    EXPECT_EQ(added["original"], "Parser drops the last token");
    EXPECT_TRUE(added["session"].is_null());
    // The reply to an add carries the new record without its body.
    EXPECT_FALSE(added.contains("body"));
    EXPECT_EQ(added["triaged"], false);
    // A session makes the issue session-scoped without a `scope` field and also becomes its owner;
    // leaving out `ready` counts as triaged.
    Json mine = p.call(R"({"op":"add","body":"text","title":"Own","session":"s-1"})");
    EXPECT_EQ(mine["session"], "s-1");
    EXPECT_EQ(mine["owner"], "s-1");
    EXPECT_EQ(mine["triaged"], true);
    EXPECT_EQ(p.call(R"({"op":"add","body":"text"})")["error"],
              "issue add: no session to own this issue. Send `session` for a session-scoped issue, or "
              "scope:\"project\" for a shared one.");
    EXPECT_EQ(p.call(R"({"op":"add","body":"  ","scope":"project"})")["error"], "issue add: empty body");
    // The raw string keeps the backslash, so JSON decodes `\n` and the title really holds a line
    // break.
    EXPECT_TRUE(p.call(R"({"op":"add","body":"x","title":"a\nb","scope":"project"})")["error"].get<std::string>().starts_with(
        "Refusing to file this as a title"));
    // The paused 0007 is missing: `open` here covers ready and in progress. The untriaged 0013 is
    // still listed.
    EXPECT_EQ(ids(p.call(R"({"op":"list","status":"open"})")), (std::vector<std::string>{"0001", "0013", "0014"}));
    // An empty status filters nothing: three fixtures plus two adds, the archived one included.
    EXPECT_EQ(ids(p.call(R"({"op":"list","status":""})")).size(), 5u);
    // `done` is accepted as another word for archived, while `closed` in the next check is
    // refused.
    EXPECT_EQ(ids(p.call(R"({"op":"list","status":"done"})")), (std::vector<std::string>{"0012"}));
    EXPECT_TRUE(p.call(R"({"op":"list","status":"closed"})")["error"].get<std::string>().starts_with(
        "issue list --status 'closed' is not a status. Use one of: ready, in_progress, paused, archived, open, all."));
    // An id may be a number or an unpadded string; both 7 and "7" find 0007. When nothing matches,
    // the error repeats the id as it was sent, without padding.
    EXPECT_EQ(p.call(R"({"op":"show","id":7})")["title"], "Seven");
    EXPECT_EQ(p.call(R"({"op":"show","id":"7"})")["id"], "0007");
    EXPECT_EQ(p.call(R"({"op":"show","id":"99"})")["error"], "Issue not found: 99");
    // Compares the whole reply, so an unknown op returns the error and no other key.
    EXPECT_EQ(p.call(R"({"op":"frob"})"), test::J(R"({"error":"unknown issue op 'frob'"})"));
    EXPECT_EQ(p.call(R"({"op":"pause","id":"1"})")["error"], "unknown issue op 'pause'");
}

TEST(IssueRpc, HostileIdsTouchNothing) {
    Project p;
    // Joined to .tarnkit/issues, `../../README` plus `.md` would land on this very file. Its front
    // matter gives it the shape of an issue, so it could be mistaken for one if the path were
    // followed.
    test::write_file(p.dir / "README.md", "---\nid: \"x\"\n---\n");
    for (const char* op : {"show", "status", "comment", "edit", "assign", "resume", "retract"}) {
        // Carries the fields the various ops ask for, so that no op stops at a missing argument
        // before it has looked at the id.
        Json req = test::J(R"({"id":"../../README","status":"done","text":"t","title":"x"})");
        req["op"] = op;
        req["cwd"] = p.dir.path().string();
        EXPECT_EQ(issue_rpc(req)["error"], "Issue not found: ../../README") << op;
    }
    EXPECT_EQ(test::read_file(p.dir / "README.md"), "---\nid: \"x\"\n---\n");
    // Not even a lock file appears beside the issues, so the refusal comes before anything is
    // created on disk.
    EXPECT_FALSE(fs::exists(p.dir / ".tarnkit/.issues.lock"));
}

// The closer comes from the context and not from the request. Closing moves the file into
// archive/, and reopening moves it back and clears all three closing fields.
TEST(IssueRpc, StatusStampsTheGivenCloserAndReopens) {
    Project p;
    IssueRpcContext ctx;
    ctx.closer = IssueCloser{"S", "session"};
    Json done = p.call(R"({"op":"status","id":7,"status":"done"})", ctx);
    EXPECT_EQ(done["status"], "archived");
    EXPECT_EQ(done["closed_by"], "S");
    EXPECT_EQ(done["closed_via"], "session");
    EXPECT_TRUE(fs::exists(p.dir / ".tarnkit/issues/archive/0007.md"));
    Json back = p.call(R"({"op":"status","id":"7","status":"reopen"})", ctx);
    EXPECT_TRUE(back["closed"].is_null() && back["closed_by"].is_null() && back["closed_via"].is_null());
    EXPECT_TRUE(fs::exists(p.dir / ".tarnkit/issues/0007.md"));
    // A missing status and an empty one are separate errors. Unlike in `list`, empty does not mean
    // all, and the allowed words leave out `open` and `all`, which are filters and not states.
    EXPECT_EQ(p.call(R"({"op":"status","id":"7"})")["error"], "issue status: 'status' is required");
    EXPECT_EQ(p.call(R"({"op":"status","id":"7","status":""})")["error"],
              "issue status: '' is not a status. Use one of: ready, in_progress, paused, archived.");
}

// A notice goes out when someone other than the owner writes real text on an issue in progress.
// The cases after the first each take away one of these conditions.
TEST(IssueRpc, CommentsAndRetractionsReachTheWorker) {
    Project p;
    Json c = p.call(R"({"op":"comment","id":"1","text":"use the new API","by":"s2"})");
    // Stops here on failure, since indexing a missing key of a non-const object would insert a
    // null and blur the later messages.
    ASSERT_TRUE(c.contains("notify")) << c;
    EXPECT_EQ(c["notify"]["session"], "w-1");
    EXPECT_EQ(c["notify"]["turn"],
              "Follow-up on issue #0001 — \"Fix the login\" — which you are working. From session `s2`:\n\n> use the new "
              "API\n\nThis may change the brief you were dispatched with. Read the full record with `tarn issue show "
              "0001` and adjust what you are building before you continue.");
    EXPECT_NE(c["body"].get<std::string>().find("use the new API"), std::string::npos);
    EXPECT_FALSE(p.call(R"({"op":"comment","id":"1","text":"x","by":"w-1"})").contains("notify"));
    // `record` keeps the comment but sends no notice; `withheld` names the session that would have
    // received it.
    Json held = p.call(R"({"op":"comment","id":"1","text":"x","by":"s2","record":true})");
    EXPECT_EQ(held["withheld"], test::J(R"({"session":"w-1"})"));
    EXPECT_FALSE(p.call(R"({"op":"comment","id":"1","text":"   "})").contains("notify"));
    EXPECT_FALSE(p.call(R"({"op":"comment","id":"7","text":"x"})").contains("notify"));  // not in progress
    // Without `by` the turn speaks of the user. `supersedes` spans two lines, and each must get
    // its own quote mark to stay inside the quotation.
    Json r = p.call(R"({"op":"retract","id":"1","text":"The API is not new","supersedes":"use the new\nAPI"})");
    EXPECT_TRUE(r["notify"]["turn"].get<std::string>().starts_with("⚠ RETRACTION on issue #0001 — \"Fix the login\" — "
                                                                   "which you are working. From the user:"));
    const std::string body = r["body"];
    EXPECT_TRUE(body.starts_with("⚠ RETRACTED · "));
    EXPECT_NE(body.find("No longer true:\n\n> use the new\n> API\n\n## Superseded\n\n"), std::string::npos);
    // A second retraction goes above the first but must reuse the existing heading. The first and
    // last positions of the heading are equal only when it isn't repeated.
    Json again = p.call(R"({"op":"retract","id":"1","text":"second"})");
    const std::string b2 = again["body"];
    EXPECT_LT(b2.find("second"), b2.find("The API is not new"));
    EXPECT_EQ(b2.find("## Superseded"), b2.rfind("## Superseded"));
    EXPECT_EQ(p.call(R"({"op":"retract","id":"1","text":" "})")["error"],
              "the retraction is empty. Nothing was written — send what is no longer true.");
}

TEST(IssueRpc, ResumeEditAssign) {
    Project p;
    Json r = p.call(R"({"op":"resume","id":"7","answer":" yes "})");
    EXPECT_EQ(r["status"], "in_progress");
    EXPECT_EQ(r["answer"], "yes");
    EXPECT_NE(r["body"].get<std::string>().find("▶ Resumed — your answer: yes"), std::string::npos);
    // The issue is already in progress, and resuming again is accepted. The answer is null and not
    // the earlier `yes`.
    EXPECT_TRUE(p.call(R"({"op":"resume","id":"7"})")["answer"].is_null());
    EXPECT_EQ(p.call(R"({"op":"resume","id":"77"})")["error"], "Issue not found: 77");
    // The number among the labels is dropped without an error, `verifyCmd` becomes a clause of
    // type command, and `session` sets the owner.
    Json e = p.call(R"({"op":"edit","id":"7","labels":["a",3,"b"],"verifyCmd":"make test","session":"s5"})");
    EXPECT_EQ(e["labels"], test::J(R"(["a","b"])"));
    EXPECT_EQ(e["verify"], test::J(R"({"type":"command","text":"make test"})"));
    EXPECT_EQ(e["owner"], "s5");
    // `noVerify` wins over a `verify` sent in the same request, and moving to project scope drops
    // both owner and session.
    Json cleared = p.call(R"({"op":"edit","id":"7","noVerify":true,"verify":"x","scope":"project"})");
    EXPECT_TRUE(cleared["verify"].is_null() && cleared["owner"].is_null() && cleared["session"].is_null());
    // The reply gives a count, not the entries. It is one after two edits, and the text that
    // resuming wrote into the body is not counted.
    EXPECT_EQ(cleared["revisions"], 1);
    Json a = p.call(R"({"op":"assign","id":"7","to":"s9"})");
    EXPECT_EQ(a["scope"], "session");
    EXPECT_EQ(a["owner"], "s9");
    EXPECT_TRUE(a["body"].get<std::string>().ends_with("Assigned to `s9`."));
    // An empty `to` is a release and not an error: the issue becomes shared again and loses its
    // branch along with its holder.
    Json u = p.call(R"({"op":"assign","id":"7","to":""})");
    EXPECT_EQ(u["scope"], "project");
    EXPECT_TRUE(u["owner"].is_null() && u["session"].is_null() && u["branch"].is_null());
    EXPECT_TRUE(u["body"].get<std::string>().ends_with("Returned to the shared backlog — unassigned and unclaimed."));
}

TEST(IssueRpc, Search) {
    Project p;
    EXPECT_EQ(ids(p.call(R"({"op":"search","query":"login"})")), (std::vector<std::string>{"0001"}));
    // No title contains this word; it matches the front matter key in each file, so the search
    // covers the raw text, archive included.
    EXPECT_EQ(ids(p.call(R"({"op":"search","query":"status"})")).size(), 3u);
    EXPECT_TRUE(p.call(R"({"op":"search","query":"\"\""})")["error"].get<std::string>().starts_with(
        "tarn issue search: no search terms in \"\\\"\\\"\". Nothing was scanned"));
    EXPECT_TRUE(p.call(R"({"op":"search","query":"  "})")["error"].get<std::string>().starts_with(
        "tarn issue search: no search terms. Nothing"));
    // The quote is never closed, so the phrase runs to the end of the query, and the display form
    // adds the closing mark.
    const auto terms = search_terms(R"(fix "login page)");
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(terms[1].display, "\"login page\"");
    // Each word matches one issue, 0007 and 0012, but terms are joined by AND. The paused issue
    // counts as open in this summary, unlike in the `open` filter of `list`.
    auto none = issue_search_run(p.dir.path(), "seven twelve");
    EXPECT_TRUE(none.matches.empty());
    const auto lines = search_empty_lines(none);
    EXPECT_EQ(lines[0], "No issues match all of: seven, twelve (scanned 2 open + 1 archived).");
    EXPECT_EQ(lines.back(),
              "  every term matches something on its own — no issue matches ALL of them; drop the narrowest one");
    // Index 2 is the line of the second term, after the headline and the line for `seven`.
    EXPECT_TRUE(search_empty_lines(issue_search_run(p.dir.path(), "seven zzz"))[2].ends_with(
        "matched 0   <- this term is what emptied the result"));
}

TEST(IssueViews, RowsAndOracle) {
    Issue i;
    i.id = "0007";
    i.title = "Fix it";
    i.labels = {"a", "b"};
    i.verify = test::J(R"({"type":"command","text":"x"})");
    EXPECT_EQ(issue_list_row(i), "#0007 ◉ Fix it △triage [a, b] (verify:command)");
    i.triaged = true;
    i.labels.clear();
    // A criterion that is a bare string has no type to show, so the row gets no marker and the
    // JSON row gives null.
    i.verify = Json("plain");
    i.owner = "aaaa-bbbb-cccc";
    EXPECT_EQ(issue_list_row(i), "#0007 ◉ Fix it");
    // The owner shows only once work is in progress, and in shortened form.
    i.status = "in_progress";
    EXPECT_EQ(issue_list_row(i), "#0007 ◐ Fix it {session:aaaa-bbbb}");
    i.status = "ready";
    i.disposition = "crew";
    EXPECT_EQ(issue_list_row(i), "#0007 ◉ Fix it {crew}");
    // One character over the limit of 200, so the last is replaced by an ellipsis.
    i.title = std::string(201, 't');
    const Json row = issue_list_json_row({i})[0];
    EXPECT_EQ(row["title"], std::string(200, 't') + "…");
    EXPECT_TRUE(row["verify"].is_null());
    // Pins the width of the row: a field added to the JSON list must be counted here.
    EXPECT_EQ(test::keys_of(row).size(), 12u);
    // Two closing blocks: the command comes from the later one, trimmed, with the artifact line
    // skipped. Without a `$` line there is no evidence.
    i.body = "✓ CLOSED WITH EVIDENCE\n  $ make a\n✓ CLOSED ON VERIFY-CMD\nArtifact: x\n  $ make b \n";
    EXPECT_EQ(issue_oracle_view(i).evidence, "$ make b");
    i.body = "✓ CLOSED ON VERIFY-CMD\nnothing";
    EXPECT_FALSE(issue_oracle_view(i).evidence);
    // Blank text and other block types are dropped, but the text that stays keeps its leading
    // space.
    EXPECT_EQ(text_blocks(test::J(R"([{"type":"text","text":" "},{"type":"img"},{"type":"text","text":" ok"}])")),
              std::vector<std::string>{" ok"});
}

TEST(IssueOps, LoopListsAndSelection) {
    Project p;
    // Both extra files lie outside archive/, so 0020 counts as closed by its status and not by its
    // folder.
    p.write("0020.md", "---\nid: \"0020\"\ntitle: \"old close\"\nstatus: \"archived\"\nclosed: \"2020-01-01T00:00:00.000Z\"\n---\n");
    p.write("0021.md", "---\nid: \"0021\"\nstatus: \"paused\"\nsession: \"other\"\n---\n");
    // No session and a cutoff of 0 filter nothing: 0012 and 0020 are closed, 0007 and 0021 paused.
    const auto all = loop_issue_lists(p.dir.path(), std::nullopt, 0);
    EXPECT_EQ(all.closed.size(), 2u);
    EXPECT_EQ(all.paused.size(), 2u);
    const auto since = loop_issue_lists(p.dir.path(), std::string("me"), iso_to_ms("2024-01-01T00:00:00.000Z").value());
    ASSERT_EQ(since.closed.size(), 1u);  // 0012 has no close time
    EXPECT_EQ(since.closed[0].id, "0012");
    ASSERT_EQ(since.paused.size(), 1u);  // 0007 is shared; 0021 is another session's
    EXPECT_EQ(since.paused[0].id, "0007");
    EXPECT_EQ(iso_to_ms("1970-01-01T00:00:01.500Z"), 1500u);
    // The answer is 0012, which has no close time, although 0020 in the same store has one.
    EXPECT_EQ(first_recent_close(issue_list(p.dir.path(), {.include_archived = true}), 1)->id, "0012");
}

}  // namespace
}  // namespace tarn::issue
