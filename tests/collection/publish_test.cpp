// Publishing's pieces: what a target word resolves to (session links, served mounts, the
// classification), the manifest and its flags, the record's text, marking a link from inside a
// session, and the cover, whose edit keeps the rest of the manifest.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "collection/artifact/routes.hpp"
#include "collection/publish/cover.hpp"
#include "collection/publish/manifest.hpp"
#include "collection/publish/sequence.hpp"
#include "collection/publish/target.hpp"
#include "session/life/links.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

namespace fs = std::filesystem;
using test::J;
using Kind = PublishTarget::Kind;

ParsedWords publish_words(std::vector<std::string> w) { return cli_args_split(w); }

// The classification looks at the disk, so a real directory, a symlink to it and a plain file are
// made first. A symlinked directory is accepted and kept under the path it was given, not the one
// it points to.
TEST(PublishTarget, ClassifiesUrlsDirectoriesAndNotes) {
    test::TempDir tmp;
    fs::create_directories(tmp / "site");
    fs::create_directory_symlink(tmp / "site", tmp / "via-link");
    test::write_file(tmp / "file.txt", "x");
    const std::string site = (tmp / "site").string();
    // The inputs are the word, the --dir value and the directory of a served mount, where an empty
    // string means not given. For a URL, either directory makes the target a bundle that also
    // keeps the URL. A mount does nothing for a word that is not a URL, as the file.txt row shows.
    // A default target stands for "nothing to archive".
    struct Case {
        std::string text, dir, mount;
        PublishTarget want;
    } cases[] = {
        {"https://e.x/a", "", "", {Kind::url_only, "", "https://e.x/a"}},
        {"http://e.x/a", "d", "/m", {Kind::bundle, "d", "http://e.x/a"}},
        {"https://e.x/a", "", "/m", {Kind::bundle, "/m", "https://e.x/a"}},
        // A --dir wins over the word, which is then not used as a path.
        {site, "other", "", {Kind::bundle, "other", std::nullopt}},
        {site, "", "", {Kind::bundle, site, std::nullopt}},
        {(tmp / "via-link").string(), "", "", {Kind::bundle, (tmp / "via-link").string(), std::nullopt}},
        {(tmp / "file.txt").string(), "", "/m", {}},
        {"./nosuchdir", "", "", {}},
        {"", "", "", {}},
        {"ftp://e.x/a", "", "", {}},
    };
    for (const Case& c : cases) {
        const PublishTarget got = publish_target_classify(c.text, c.dir, c.mount);
        EXPECT_EQ(got, c.want) << c.text << " " << c.dir << " " << c.mount;
    }
    // These words go into the manifest's "snapshot" member and select the "archived" lines of the
    // publish result.
    EXPECT_EQ(snapshot_word({Kind::bundle, "d", std::nullopt}), "full");
    EXPECT_EQ(snapshot_word({Kind::url_only, "", "u"}), "cover-only");
    EXPECT_EQ(snapshot_word({}), "none");
}

// A word matches a link by its label or its id, and the first match in list order wins. Entries
// that are not objects are skipped.
TEST(PublishTarget, LinksAndMountsAreFoundByTheirFirstMatch) {
    const Json links = J(R"([
        "not a link",
        {"id": "L0", "label": "", "url": "https://zero"},
        {"id": "L1", "label": "Site docs", "url": "https://docs", "owns": {"kind": "serve", "name": "site"}},
        {"id": "L2", "label": "Site docs", "url": "https://second"},
        {"id": "L3", "owns": {"kind": "service", "name": "api"}}])");
    // The fields are url, label, id and the name of the served mount. L1 and L2 share a label, so
    // the label finds L1, and L2 can be reached by its id only. The mount name is filled only when
    // the link owns something of kind "serve", which is why L3 with kind "service" has none.
    EXPECT_EQ(link_match_in(links, "Site docs"), (LinkMatch{"https://docs", "Site docs", "L1", "site"}));
    EXPECT_EQ(link_match_in(links, "L2"), (LinkMatch{"https://second", "Site docs", "L2", std::nullopt}));
    EXPECT_EQ(link_match_in(links, "L3"), (LinkMatch{"", "", "L3", std::nullopt}));
    // An empty label matches nothing, not even an empty word.
    EXPECT_EQ(link_match_in(links, ""), (LinkMatch{"", std::nullopt, std::nullopt, std::nullopt}));
    // When nothing matches, the word itself comes back in the url field, and the empty id tells
    // the caller that no link was found.
    EXPECT_EQ(link_match_in(J("{}"), "w"), (LinkMatch{"w", std::nullopt, std::nullopt, std::nullopt}));

    const Json reply = J(R"({"ok": true, "mounts": [
        {"name": "root", "directory": " / ", "url": "https://r/"},
        {"name": "site", "directory": "/srv/a"},
        {"name": "site", "directory": "/srv/b", "url": "https://b/"}]})");
    // The first mount named "site" is taken as it is. Its missing url is not filled in from the
    // second one.
    EXPECT_EQ(serve_mount_pick(reply, "site"), (MountHit{"/srv/a", std::nullopt}));
    // The directory " / " is the file system root once trimmed. It is reported as no directory, so
    // the whole disk is never offered for archiving, while the url of that mount is still
    // returned.
    EXPECT_EQ(serve_mount_pick(reply, "root"), (MountHit{std::nullopt, "https://r/"}));
    EXPECT_EQ(serve_mount_pick(reply, "Site"), std::nullopt);
    EXPECT_EQ(serve_mount_pick(J(R"({"ok": true})"), "site"), std::nullopt);
}

// The session is found through two variables: TARNKIT_SESSION_DIR names the folder that holds the
// sessions and TARNKIT_SESSION_ID the one in use. The config file is written before either call
// because both read the links from it.
TEST(PublishTarget, ALinkIsMarkedOnlyFromInsideItsSession) {
    test::TempDir dir;
    test::ScopedEnv where("TARNKIT_SESSION_DIR", dir.path().string());
    const fs::path config = session::session_config_path(dir.path(), "s-1");
    ASSERT_TRUE(session::write_json_pretty_atomic(config, J(R"({"session_links": [{"id": "k", "url": "u"}]})")));
    {
        // This setting ends with the block, so the cases after it start without the session id.
        // The link has no label, and the match reports an empty one, unlike the unset label of a
        // word that matched nothing.
        test::ScopedEnv id("TARNKIT_SESSION_ID", "s-1");
        EXPECT_EQ(feed_publish_target("k"), (LinkMatch{"u", "", "k", std::nullopt}));
        ASSERT_TRUE(publish_link_mark("k", "c-1"));
        // The file is read again from disk to show that the mark was saved, as "published" on the
        // link itself.
        EXPECT_EQ(session::read_json_file(config)["session_links"][0]["published"], "c-1");
    }
    // An id that could name another folder is no session at all.
    for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("../s-1")}) {
        test::ScopedEnv unset("TARNKIT_SESSION_ID", id);
        // Looking up a target outside a session is not an error, and the word passes through
        // unchanged. Marking has to fail instead, as there is no file to write to.
        EXPECT_EQ(feed_publish_target("k"), (LinkMatch{"k", std::nullopt, std::nullopt, std::nullopt}));
        auto outside = publish_link_mark("k", "c-3");
        ASSERT_FALSE(outside);
        EXPECT_EQ(outside.error().message,
                  "TARNKIT_SESSION_ID not set. This command must be run inside a Tarnkit session.");
    }
}

// The manifest is compared as text, so the member order counts. TARNKIT_AGENT is unset here
// because a value in the tester's own environment would otherwise show up in "origin".
TEST(PublishManifest, MembersInOrderFromTheFlags) {
    test::ScopedEnv session("TARNKIT_SESSION_ID", "s-9");
    test::ScopedEnv agent("TARNKIT_AGENT", std::nullopt);
    ManifestParts parts;
    parts.title = "T";
    parts.target = {Kind::url_only, "", "https://e.x/"};
    parts.cover = "shot.png";
    parts.editorial = true;
    parts.published_at = 42;
    // Lists are split at commas, trimmed and freed of empty items, so "a, b,,c " gives three tags.
    // An empty --thread is written as null, and an empty --kind falls back to "report".
    Json m = creation_manifest(publish_words({"publish", "w", "--tags", "a, b,,c ", "--tag", "x", "--cites", "p1,p2",
                                      "--thread", "", "--supersedes", "old", "--no_feedback", "--kind", ""}),
                               parts);
    EXPECT_EQ(json_compact(m),
              R"({"title":"T","summary":"","kind":"report","status":"submitted","withdrawn":null,"tags":["a","b","c"],)"
              R"("cover":"shot.png","live_url":"https://e.x/","snapshot":"cover-only","cites":["p1","p2"],)"
              R"("thread":null,"supersedes":"old","origin":{"sessionId":"s-9","agent":null},"channel":null,)"
              R"("feedback":false,"verified_by":null,"published_at":42})");
    // --tag counts only without --tags; the last occurrence of a flag wins.
    m = creation_manifest(publish_words({"publish", "w", "--tag", "y", "--tag", "x", "--summary", "S"}), ManifestParts{});
    EXPECT_EQ(m["tags"], J(R"(["x"])"));
    EXPECT_EQ(m["summary"], "S");
    EXPECT_EQ(m["snapshot"], "none");
    // Feedback has three states: --no_feedback writes false, and leaving the flag out writes null,
    // so a reader can tell a refusal from no choice.
    EXPECT_EQ(m["feedback"], nullptr);

    EXPECT_EQ(comma_list(" , ,"), Json::array());
    // An empty result means the kind is accepted. The match is exact, so "Report" is refused
    // although "report" is allowed. With an empty --to the hint shows the placeholder <slug> in
    // place of a collection name.
    EXPECT_EQ(kind_refusal(publish_words({"publish", "--kind", "negative"})), std::nullopt);
    EXPECT_EQ(kind_refusal(publish_words({"publish", "--kind", "Report", "--to", ""})),
              "invalid --kind 'Report' — use one of: report | app | slides | dashboard | dataset | note | task | "
              "negative\nthe target collection may allow FEWER than these; `tarn collection show <slug>` prints the "
              "set it accepts");
}

TEST(PublishManifest, VerifyRecordReadsTheTreeBeforeTheRun) {
    test::TempDir repo;
    // The identity is passed with -c so that the commit works on a machine without a git
    // configuration. An ASSERT inside a lambda returns from the lambda only, so a failed git step
    // is reported but the test goes on.
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/git", "-C", repo.path().string(), "-c", "user.email=t@x", "-c", "user.name=t"});
        ASSERT_EQ(test::run_process(args).exit_code, 0);
    };
    git({"init", "-q"});
    test::write_file(repo / "a.txt", "a");
    git({"add", "a.txt"});
    git({"commit", "-qm", "one"});
    // The untracked b.txt is the one change the record should count. If the tree were read after
    // the command, c.txt would raise "dirty" to 2.
    test::write_file(repo / "b.txt", "b");
    // The command's own change is not counted: the tree is read before it runs.
    const VerifyOutcome pass = verify_record_run("touch c.txt", repo.path());
    EXPECT_FALSE(pass.failed);
    EXPECT_EQ(test::keys_of(pass.record), (std::vector<std::string>{"cmd", "tree", "dirty", "result", "at"}));
    EXPECT_EQ(pass.record["dirty"], 1);
    EXPECT_EQ(pass.record["tree"].get<std::string>().size(), 7u);
    EXPECT_EQ(pass.record["result"], "pass");

    // This directory is not a repository, so "tree" and "dirty" are null, which keeps "not known"
    // apart from a clean tree with 0 changes. The check needs a temporary directory that does not
    // lie inside a git work tree. A non-zero exit, here 3, is recorded as "fail" and its output is
    // kept.
    test::TempDir plain;
    const VerifyOutcome failed = verify_record_run("echo nope; exit 3", plain.path());
    EXPECT_TRUE(failed.failed);
    EXPECT_NE(failed.output.find("nope"), std::string::npos);
    EXPECT_EQ(failed.record["tree"], nullptr);
    EXPECT_EQ(failed.record["dirty"], nullptr);
    EXPECT_EQ(failed.record["result"], "fail");
}

TEST(PublishResultText, EachSnapshotAndTheReviewNote) {
    PublishResult r;
    // The id holds an escape sequence that would clear a terminal. The printed text has to show it
    // as the visible characters \x1b, both in the post line and in the review command.
    r.id = "c\x1b[2J1";
    r.title = "T";
    r.collection = "collections/main";
    r.status = "published";
    r.snapshot = "full";
    r.files = 3;
    r.source = "./site";
    EXPECT_EQ(publish_result_text(r), "published T\n  collection:  collections/main\n  post:     c\\x1b[2J1\n"
                                      "  archived: 3 files from ./site\n");
    // The same result object is reused, so files and source from the first case are still set. The
    // snapshot word alone decides which "archived" text is printed, and the status "submitted"
    // adds the review note.
    r.snapshot = "cover-only";
    r.live_url = "https://e.x/";
    r.status = "submitted";
    EXPECT_EQ(publish_result_text(r),
              "submitted T\n  collection:  collections/main\n  post:     c\\x1b[2J1\n"
              "  archived: cover only — https://e.x/ is live-or-gone, not captured\n"
              "            (publish a served DIRECTORY to archive the content itself)\n"
              "\nthis collection reviews before publishing; a moderator must run:\n"
              "  tarn collection review c\\x1b[2J1 --approve\n");
    // The live url is still set, yet a snapshot of "none" prints the note text. The status is back
    // to "published", so no review command follows.
    r.snapshot = "none";
    r.status = "published";
    EXPECT_TRUE(publish_result_text(r).ends_with("  archived: nothing — this post is a note\n"));
}

// The "owner" member plays no part in setting a cover. It is there to show that the edit starts
// from the stored manifest and changes "cover" alone.
TEST(CreationCover, AnUploadedCoverKeepsTheRestOfTheManifest) {
    test::Standin standin{{"--routes", "artifacts"}};
    const ArtifactContext ctx{standin.url(), test::token_with(R"({"workspace":"ws-1"})"), "ws-1"};
    ArtifactCreate create{.type = "creation", .manifest = J(R"({"title": "T", "owner": "u1"})")};
    auto made = test::run(artifact_create(ctx, create));
    ASSERT_TRUE(made);
    const std::string id = artifact_id_of(*made);
    test::TempDir dir;
    test::write_file(dir / "shot.jpg", "jpeg");

    // Without a file the service is asked to generate a cover. With one, the file is uploaded and
    // the manifest edited.
    EXPECT_EQ(test::run(creation_cover_set(ctx, id, std::nullopt)), "cover: generated");
    auto set = test::run(creation_cover_set(ctx, id, dir / "shot.jpg"));
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(*set, fmt::format("cover: uploaded from {}", (dir / "shot.jpg").string()));
    auto stored = test::run(artifact_fetch(ctx, id));
    ASSERT_TRUE(stored);
    // The manifest names the cover "cover.png" although the source was shot.jpg.
    EXPECT_EQ((*stored)["manifest"], J(R"({"title": "T", "owner": "u1", "cover": "cover.png"})"));
    EXPECT_EQ((*stored)["file_count"], 1);

    // A read that fails edits nothing; a generation refused with `error` fails with that text.
    const size_t edits_before = [&] {
        // The comparison runs before +=, so each journal entry adds 1 or 0. The count is taken
        // before the failing call because the upload above may already have left edits in the
        // journal.
        size_t n = 0;
        for (const Json& e : standin.journal()) n += json_str(e, "path") == "/ws-1/artifacts/edit";
        return n;
    }();
    // The two faults differ: the read fails by its HTTP status, while the cover call answers 200
    // with an "error" in its body. Both must reach the caller as failures.
    standin.set_switch("artifacts_fail", J(R"({"read": {"status": 502, "body": {"error": "down"}},
                                                "cover": {"status": 200, "body": {"error": "no style"}}})"));
    auto unread = test::run(creation_cover_set(ctx, id, dir / "shot.jpg"));
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().message, "HTTP 502: down");
    size_t edits_after = 0;
    for (const Json& e : standin.journal()) edits_after += json_str(e, "path") == "/ws-1/artifacts/edit";
    EXPECT_EQ(edits_after, edits_before);
    EXPECT_EQ(test::run(creation_cover_set(ctx, id, std::nullopt)).error().message, "no style");
}

}  // namespace
}  // namespace tarn::collection
