// The local side of an import: which metadata is carried, how sessions are rebound and their
// folders rewritten, what is refused, the state document and registry row written, and the
// migration note an imported session gets.
#include <gtest/gtest.h>

#include "skills/bundles/bundleio.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

using test::J;

// Returns the keys in the object's own iteration order, so comparing with a list also checks the
// order and not just the set.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::vector<std::string> dropped_keys(const std::vector<NotCarriedField>& dropped) {
    std::vector<std::string> keys;
    for (const NotCarriedField& f : dropped) keys.push_back(f.key);
    return keys;
}

TEST(ImportMetadata, CarriesKnownKeysInOrderAndDropsTheRestSorted) {
    const Json meta = J(R"({"path":"/p","zeta":1,"unread":3,"host":"h","isOrphaned":true,"securityContext":{},
                           "sharing":{"u":1},"dangerouslySkipPermissions":true,"securityContextConfig":{}})");
    struct Case {
        // These are passed on as the second and third arguments of metadata_partition. The first
        // lets the access and security fields through, the second says whether the metadata comes
        // from another computer.
        bool keep, foreign;
        std::vector<std::string> carried, dropped;
    };
    // The input has nine keys and each case splits them without loss: 2 + 7, 6 + 3, 4 + 5.
    // isOrphaned, unread and zeta are dropped in every case. Carried keys keep the order of the
    // input.
    const Case cases[] = {
        {false, true, {"path", "host"},
         {"dangerouslySkipPermissions", "isOrphaned", "securityContext", "securityContextConfig", "sharing", "unread",
          "zeta"}},
        {true, true, {"path", "host", "securityContext", "sharing", "dangerouslySkipPermissions", "securityContextConfig"},
         {"isOrphaned", "unread", "zeta"}},
        // This computer's own legacy store: access settings are its own and carried as found.
        {false, false, {"path", "host", "sharing", "dangerouslySkipPermissions"},
         {"isOrphaned", "securityContext", "securityContextConfig", "unread", "zeta"}},
    };
    for (const Case& c : cases) {
        auto [carried, dropped] = metadata_partition(meta, c.keep, c.foreign);
        EXPECT_EQ(keys_of(carried), c.carried) << c.keep << c.foreign;
        EXPECT_EQ(dropped_keys(dropped), c.dropped) << c.keep << c.foreign;
    }
    auto [carried, dropped] = metadata_partition(meta, false, true);
    // The dropped list is sorted, so its last item is zeta, a key that is not known at all.
    EXPECT_EQ(dropped.back().reason, "not a field Tarnkit reads; it would be dropped on load anyway");
    // Metadata that is not an object gives an empty object, not null, and an empty dropped list,
    // even with both flags set.
    auto [none, nothing] = metadata_partition(J("[1]"), true, true);
    EXPECT_TRUE(none.is_object() && none.empty() && nothing.empty());
}

TEST(ImportBinding, MachineAndFolderRewrites) {
    ImportOptions opts;
    // The same id is mapped twice, and the first pair wins: a becomes x, not y.
    opts.machine_map = {{"a", "x"}, {"a", "y"}};
    EXPECT_EQ(machine_id_target("a", opts, "here"), "x");
    EXPECT_EQ(machine_id_target("b", opts, "here"), "here");
    // For an id that is not in the map, this option takes precedence over the fallback "here".
    opts.machine = "m";
    EXPECT_EQ(machine_id_target("b", opts, "here"), "m");

    // The longest matching prefix wins, so /a/b/c does not take the /a rule. Between the two equal
    // /a/b prefixes the last one wins, giving /z/c, the opposite of the machine map. Prefixes
    // match as text and not by path component, so /ab becomes /xb.
    const std::vector<std::pair<std::string, std::string>> map = {{"/a", "/x"}, {"/a/b", "/y"}, {"/a/b", "/z"}};
    for (auto [from, to] : {std::pair{"/a/b/c", "/z/c"}, std::pair{"/a/c", "/x/c"}, std::pair{"/ab", "/xb"},
                            std::pair{"/q", "/q"}}) {
        SessionRecord s;
        s.directory = from;
        s.metadata = J(R"({"path":"unchanged"})");
        session_map_path(s, map);
        EXPECT_EQ(s.directory, to) << from;
        // metadata.path takes the rewritten directory whatever it held before, but stays untouched
        // when no rule matches. The string_view makes this compare characters; two const char
        // pointers would be compared by address.
        EXPECT_EQ(s.metadata["path"], std::string_view(from) == "/q" ? "unchanged" : to) << from;
    }
}

TEST(ImportRefusals, AllCollectedInOrder) {
    SessionRecord s;
    s.session_id = "s1";
    // A host of blanks alone counts as empty.
    s.metadata = J(R"({"path":"/p","host":"  "})");
    TranscriptScan scan;
    scan.duplicates = 2;
    // Both faults come back from one call, metadata first, so a user sees everything to mend at
    // once.
    auto refused = import_validate(s, scan, false);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_TRUE(refused[0].starts_with("metadata.host is missing or empty"));
    EXPECT_TRUE(refused[1].starts_with("2 duplicate message id(s)"));

    // Both faults are cleared here, so a refusal in the cases below can only come from the omitted
    // record.
    s.metadata["host"] = "h";
    scan.duplicates = 0;
    struct Case {
        const char* omitted;
        bool allow;
        std::string expected;  // the start of the one refusal, or "" for none
    };
    // A usable byte count is quoted in the message, while -1 is left out of it. Only a real true
    // marks the omission as deliberate; the string "yes" does not. The allow flag lets the same
    // 40-byte omission through.
    const Case cases[] = {
        {R"({"bytes":40})", false, "the producer declares this transcript INCOMPLETE (40 byte(s) omitted) — refusing"},
        {R"({"bytes":-1,"deliberate":"yes"})", false, "the producer declares this transcript INCOMPLETE — refusing"},
        {R"({"deliberate":true})", false, ""},
        {R"({"bytes":40})", true, ""},
    };
    for (const Case& c : cases) {
        s.omitted = J(c.omitted);
        auto r = import_validate(s, scan, c.allow);
        // The empty string needs a branch of its own, because starts_with("") holds for any text
        // and would hide an unexpected refusal.
        if (c.expected.empty()) {
            EXPECT_TRUE(r.empty()) << c.omitted;
        } else {
            ASSERT_EQ(r.size(), 1u) << c.omitted;
            EXPECT_TRUE(r[0].starts_with(c.expected)) << r[0];
        }
    }
    // The id names documents and logs in URLs: one that could change what they name is refused.
    s.omitted.reset();
    for (std::string id : {"a/b", "x?y", "..", ""}) {
        s.session_id = id;
        auto r = import_validate(s, scan, false);
        ASSERT_EQ(r.size(), 1u) << id;
        // An empty id has its own wording, since quoting it would show nothing.
        EXPECT_TRUE(r[0].starts_with(id.empty() ? "session id is empty" : "session id `")) << r[0];
    }
}

TEST(ImportSizes, HumanForm) {
    // Units step by 1024, so 1023 is still whole bytes without a decimal. GB is the largest unit:
    // 5 << 40 bytes is 5 * 1024 GB and prints as 5120.0 GB.
    for (auto [n, text] : {std::pair<uint64_t, const char*>{512, "512 B"}, {1023, "1023 B"}, {1024, "1.0 KB"},
                           {67108864, "64.0 MB"}, {uint64_t(5) << 40, "5120.0 GB"}})
        EXPECT_EQ(size_human(n), text) << n;
}

TEST(ImportStateDoc, MetadataActivityAndConfigLinks) {
    SessionRecord s;
    s.session_id = "s1";
    s.created_at = 7;
    s.metadata = J(R"({"path":"/p","lifecycleState":"running","hibernated":false})");
    s.claude_resume_id = "r1";
    TranscriptScan empty;
    Json doc = session_state_doc_build(s, empty);
    // The activity time is picked in three steps, each checked here: the session's own value (5),
    // else the last message time (99), else the creation time (7) when the transcript is empty.
    EXPECT_EQ(doc["lastActivityAt"], 7);
    // The metadata says running and not hibernated, yet the document says idle and hibernated: an
    // imported session starts at rest whatever state it was exported in.
    EXPECT_EQ(doc["lifecycleState"], "idle");
    EXPECT_EQ(doc["hibernated"], true);
    EXPECT_EQ(doc["claudeResumeId"], "r1");
    TranscriptScan scan;
    scan.has_messages = true;
    scan.last_created_at = 99;
    EXPECT_EQ(session_state_doc_build(s, scan)["lastActivityAt"], 99);
    s.last_activity_at = 5;
    // The session's own value wins even though the last message is later.
    EXPECT_EQ(session_state_doc_build(s, scan)["lastActivityAt"], 5);

    // The legacy share link joins the list unless its URL already stands there (spaces aside).
    s.config = J(R"({"title":"  T  ","session_links":[{"id":"k","label":"L","url":"https://a.example/"}],
                     "session_link":{"url":" https://b.example/ ","icon":"eye"}})");
    doc = session_state_doc_build(s, scan);
    EXPECT_EQ(doc["summary"]["text"], "T");
    // The summary is dated with the activity time 5 and not the creation time 7.
    EXPECT_EQ(doc["summary"]["updatedAt"], 5);
    ASSERT_EQ(doc["sessionLinks"].size(), 2u);
    EXPECT_EQ(doc["sessionLinks"][1]["url"], "https://b.example/");
    // The legacy link has no label and no id, so it gets the label "View" and a made id, of which
    // only the prefix is fixed.
    EXPECT_EQ(doc["sessionLinks"][1]["label"], "View");
    EXPECT_EQ(json_str(doc["sessionLinks"][1], "id").value_or("").substr(0, 5), "link-");
    s.config = J(R"({"session_links":[{"id":"k","label":"L","url":"https://a.example/"}],
                     "session_link":{"url":"  https://a.example/"}})");
    EXPECT_EQ(session_state_doc_build(s, scan)["sessionLinks"].size(), 1u);

    // doc is still the document with two links, since the one-link result just above was not
    // stored. That is why the count below is 2.
    const Json row = registry_summary_row(doc, 4);
    // The number of fields is fixed, so adding one to the registry row or removing one has to
    // change this count as well.
    EXPECT_EQ(row.size(), 27u);
    EXPECT_EQ(row["v"], 4);
    // A value the document lacks is written as an explicit null, not left out.
    EXPECT_EQ(row["embedId"], nullptr);
    EXPECT_EQ(row["sessionLinkCount"], 2);
    // Links that are not an array count as none.
    EXPECT_EQ(registry_summary_row(J(R"({"sessionLinks":{}})"), 1)["sessionLinkCount"], 0);
    // A creation time of 0 means unknown and is left out of the entry.
    EXPECT_FALSE(registry_entry_build("s1", 0, row).contains("createdAt"));
    EXPECT_EQ(registry_entry_build("s1", 3, row)["createdAt"], 3);
}

TEST(ImportNotes, ObservedMovesAndThePreface) {
    std::vector<UrlMove> moves(4);
    moves[0] = {.old = "https://a.example:81/x", .replacement = "https://b.example/x"};
    moves[1] = {.old = "https://c.example/", .source = "observed", .name = "tun"};
    moves[2] = {.old = "https://d.example/q"};
    moves[3] = {.old = "no-scheme.example"};
    // The set is added to by each call, so a transcript can be looked through one text at a time.
    // What goes in is the full old URL, although only its authority has to occur in the text.
    std::set<std::string> seen;
    url_moves_observe(moves, R"({"text":"a.example:81 and c.example and d.example:9 and no-scheme.example"})", seen);
    // d.example's authority includes no port, so "d.example:9" holds it; a URL without "://" never counts.
    EXPECT_EQ(seen, (std::set<std::string>{"https://a.example:81/x", "https://c.example/", "https://d.example/q"}));
    // The port is part of the authority: a.example:80 does not match a.example:81, and the set
    // stays at three.
    url_moves_observe(moves, "a.example:80", seen);
    EXPECT_EQ(seen.size(), 3u);

    // With no fields, moves or notes to report there is no preface at all, not an empty one.
    EXPECT_FALSE(migration_preface("s1", {}, {}, {}));
    // These point into moves, which therefore must not grow or go away while the list is in use.
    const std::vector<const UrlMove*> all = {&moves[0], &moves[1], &moves[2]};
    auto text = migration_preface("s1", {{"unread", "why"}}, all, {"note one"});
    ASSERT_TRUE(text);
    // A move without a replacement still belongs here, marked as not yet assigned, unless its
    // source is "observed"; that kind goes to the list of URLs that are gone.
    const size_t moved = text->find("\n## URLs that moved\n\n- `https://a.example:81/x` → `https://b.example/x`\n- "
                                    "`https://d.example/q` → replacement not yet assigned");
    const size_t gone = text->find("\n## URLs that are gone\n");
    const size_t fields = text->find("\n## Session fields not carried over\n\n- `unread` — why\n");
    const size_t notes = text->find("\n## Notes from the migration\n\n- note one\n");
    EXPECT_TRUE(moved != std::string::npos && moved < gone && gone < fields && fields < notes) << *text;
    EXPECT_NE(text->find("- `https://c.example/` (was `tun`)\n"), std::string::npos);
    EXPECT_TRUE(text->ends_with("\n_Session `s1`. This note was added by the import; it is not part of the original "
                                "conversation._\n"));

    // The report has the same four top-level keys as a chat message. The "migration-report-"
    // prefix of its id is what transcript_scan and chat_entry_message go by when they pass such
    // entries over.
    const Json line = migration_report_line("s1", *text, 12);
    EXPECT_EQ(keys_of(line), (std::vector<std::string>{"id", "localId", "createdAt", "content"}));
    EXPECT_EQ(line["content"]["content"]["data"]["id"], "migration-report-s1");
    EXPECT_EQ(line["content"]["content"]["data"]["ev"], "migration-report");
}

TEST(ImportSummary, RowsAndClosingLines) {
    SessionImportResult a;
    // An escape sequence that clears a terminal. The summary has to print it as visible text so
    // that a bundle cannot act on the reader's screen.
    a.sid = "s\x1b[2J";
    a.status = "imported";
    a.messages_total = 3;
    a.messages_appended = 2;
    a.messages_deduped = 1;
    a.inbox_total = 1;
    a.dropped = {{"unread", "why"}};
    SessionImportResult b;
    b.sid = "t\nfake row";  // a line feed from the bundle starts no row of its own
    // No status is set here, and the summary shows the session as refused. The line feed in the
    // error must not yield a second error row.
    b.errors = {"bad\n    ! planted"};
    const std::string text = session_import_summary({a, b}, true, false);
    // Names are escaped before they are padded: they take 8 and 13 characters on screen, and the
    // status still starts in the same column. Of the 3 messages, 2 were appended and 1 was already
    // there.
    EXPECT_EQ(text, "DRY RUN — nothing was written.\n\n"
                    "s\\x1b[2J                 imported           3 message(s)\n"
                    "    appended 2  already present 1\n"
                    "    inbox 1 event(s) carried\n"
                    "    not carried: unread — why\n"
                    "t\\x0afake row            refused            0 message(s)\n"
                    "    ! bad\\x0a    ! planted\n"
                    "\n2 session(s) read · 1 imported · 1 field(s) not carried\n"
                    "The source bundle was not modified. Re-running this import is safe — it resumes rather than "
                    "duplicating.\n");
    // The last flag selects JSON in place of text.
    const Json json = J(session_import_summary({b}, false, true).c_str());
    EXPECT_EQ(json["dryRun"], false);
    // All ten keys are present and in this order even for a refused session that set few of them,
    // so a consumer can read them without checking.
    EXPECT_EQ(keys_of(json["sessions"][0]),
              (std::vector<std::string>{"sid", "status", "messagesTotal", "messagesAppended", "messagesDeduped",
                                        "bytes", "sha256", "inboxTotal", "dropped", "errors"}));
}

}  // namespace
}  // namespace tarn::skills
