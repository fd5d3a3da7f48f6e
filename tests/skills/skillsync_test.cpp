/*
 * Checks the sync that writes the shipped skills into a directory and keeps them current without
 * losing what the user changed. Each skill folder carries a marker, .tarn-skill.json, with the
 * hash of each file the sync wrote. Comparing a file with that hash tells an untouched older copy
 * from an edit, and the same record decides what may be deleted once it is no longer shipped. Most
 * tests run a sync, alter files or markers, sync again and compare the report with what is on
 * disk.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "skills/skills.hpp"
#include "skills/library/skillsync.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    test::write_file(p, bytes);
}

// An unknown file gives a marker text instead of an empty one, so a misspelt path fails a
// comparison visibly.
std::string shipped_text(std::string_view skill, std::string_view path) {
    for (const ShippedFile& f : shipped_skill_files())
        if (f.skill == skill && f.path == path) return std::string(f.text);
    return "<not shipped>";
}

// A marker recording `files` (path, hash) as the sync writes one.
void put_marker(const fs::path& skill_dir, const Json& files, std::string_view managed_by = "tarn") {
    // No version is written, unlike in the markers the sync makes. The tests that use this helper
    // show that managed_by and files are enough for the sync to act on.
    Json m = Json::object();
    m["managed_by"] = managed_by;
    m["files"] = files;
    put(skill_dir / ".tarn-skill.json", m.dump(2));
}

// The parse result is dereferenced without a check, so this is meant only for a marker known to
// hold valid JSON.
Json marker_of(const fs::path& skill_dir) { return *json_parse(read_file(skill_dir / ".tarn-skill.json")); }

// The id of a process that has exited and been reaped.
pid_t gone_pid() {
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips exit handlers and the flushing of buffers copied
    // from the test process. The parent must then wait for it, because an unreaped child keeps its
    // process id and would still look alive.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A failed sync is recorded as a test failure but does not end the test. The caller goes on with
// an empty report.
SyncReport sync(const fs::path& dir, bool force = false) {
    auto r = skills_sync(dir, force);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : SyncReport{};
}

TEST(SkillSync, ShippedFamilyIsWholeAndReadable) {
    ASSERT_EQ(shipped_skill_files().size(), 20u);
    EXPECT_EQ(shipped_family_dirs(), (std::vector<std::string>{"tarnkit", "tarnkit-automate", "tarnkit-channels",
                                                                "tarnkit-collection", "tarnkit-peers", "tarnkit-share"}));
    for (const ShippedFile& f : shipped_skill_files()) {
        // Only SKILL.md has to have front matter. Its name must equal the folder it ships in.
        if (f.path != "SKILL.md") continue;
        auto fm = skill_frontmatter(f.text);
        ASSERT_TRUE(fm) << f.skill;
        EXPECT_EQ(fm->text("name"), std::string(f.skill));
        EXPECT_FALSE(fm->text("description").value_or("").empty()) << f.skill;
    }
}

TEST(SkillSync, FirstSyncWritesEverythingAndSecondNothing) {
    TempDir t;
    const fs::path dir = t / "skills";
    SyncReport first = sync(dir);
    ASSERT_EQ(first.written.size(), 20u);
    EXPECT_EQ(first.written.front(), "tarnkit/SKILL.md");
    // Adds up the recorded files over all six markers. Reaching 20 means that each marker lists
    // its own skill's files and none is left out.
    size_t hashes = 0;
    for (const std::string& name : shipped_family_dirs()) {
        const std::string raw = read_file(dir / name / ".tarn-skill.json");
        EXPECT_NE(raw.back(), '\n');
        const Json m = *json_parse(raw);
        EXPECT_EQ(test::keys_of(m), (std::vector<std::string>{"managed_by", "version", "files"}));
        EXPECT_EQ(m["managed_by"], "tarn");
        EXPECT_EQ(m["version"], "0.0.1");
        hashes += m["files"].size();
    }
    EXPECT_EQ(hashes, 20u);
    EXPECT_EQ(read_file(dir / "tarnkit/references/tunnel.md"), shipped_text("tarnkit", "references/tunnel.md"));
    SyncReport again = sync(dir);
    EXPECT_TRUE(again.written.empty() && again.edited.empty() && again.removed.empty());
    EXPECT_EQ(skills_installed_list(dir).size(), 6u);
}

TEST(SkillSync, EditsAreKeptUntilForced) {
    TempDir t;
    const fs::path dir = t / "skills";
    sync(dir);
    const fs::path tunnel = dir / "tarnkit/references/tunnel.md";
    // The recorded hash is taken before the edit, so that the loop can show it does not change.
    const std::string before = marker_of(dir / "tarnkit")["files"]["references/tunnel.md"];
    put(tunnel, "my notes\n");
    // Two rounds are needed. If the first sync recorded the hash of the edited text, the second
    // would take the file for an untouched older copy and overwrite it.
    for (int round = 0; round < 2; ++round) {
        SyncReport r = sync(dir);
        EXPECT_EQ(r.edited, std::vector<std::string>{"tarnkit/references/tunnel.md"});
        EXPECT_TRUE(r.written.empty());
        EXPECT_EQ(read_file(tunnel), "my notes\n");
        // The record keeps the hash from before the edit, so the edit is still seen next time.
        EXPECT_EQ(marker_of(dir / "tarnkit")["files"]["references/tunnel.md"], before);
    }
    SyncReport forced = sync(dir, true);
    EXPECT_EQ(forced.written, std::vector<std::string>{"tarnkit/references/tunnel.md"});
    EXPECT_EQ(read_file(tunnel), shipped_text("tarnkit", "references/tunnel.md"));
}

// A file that differs from the shipped text counts as edited only if the marker holds a hash for
// it and its content, read as UTF-8, does not match that hash. Without a usable record, or with
// bytes that are not UTF-8, it is overwritten. A file that already equals the shipped text is
// neither written nor reported.
TEST(SkillSync, WhatCountsAsAnEdit) {
    const std::string stale = "an older build's text\n";
    struct Case {
        const char* what;
        std::optional<std::string> content;  // of tarnkit-peers/SKILL.md before the sync
        std::optional<Json> marker;           // of tarnkit-peers
        bool written;
        bool edited;
    } cases[] = {
        {"untouched older copy", stale, Json{{"SKILL.md", sha256_lower_hex(stale)}}, true, false},
        {"no marker", std::string("mine\n"), std::nullopt, true, false},
        {"marker without this path", std::string("mine\n"), Json::object(), true, false},
        {"recorded value not a text", std::string("mine\n"), Json{{"SKILL.md", 7}}, true, false},
        {"not UTF-8", std::string("\xff\xfe"), Json{{"SKILL.md", sha256_lower_hex("x")}}, true, false},
        {"already the shipped text", shipped_text("tarnkit-peers", "SKILL.md"), Json::object(), false, false},
        {"edited", std::string("mine\n"), Json{{"SKILL.md", sha256_lower_hex(stale)}}, false, true},
    };
    for (const auto& c : cases) {
        TempDir t;
        const fs::path dir = t / "skills";
        const fs::path skill = dir / "tarnkit-peers";
        if (c.content) put(skill / "SKILL.md", *c.content);
        if (c.marker) put_marker(skill, *c.marker);
        SyncReport r = sync(dir);
        const bool written = std::ranges::find(r.written, "tarnkit-peers/SKILL.md") != r.written.end();
        EXPECT_EQ(written, c.written) << c.what;
        EXPECT_EQ(!r.edited.empty(), c.edited) << c.what;
        // Whatever the marker held before, SKILL.md is recorded afterwards, which includes the
        // edited file and the one that needed no writing.
        EXPECT_EQ(marker_of(skill)["files"].contains("SKILL.md"), true) << c.what;
    }
    TempDir bad;
    put(bad / "skills/tarnkit-peers/SKILL.md", "mine\n");
    put(bad / "skills/tarnkit-peers/.tarn-skill.json", "{not json");
    EXPECT_FALSE(sync(bad / "skills").written.empty());
}

// A synced family in which tarnkit's marker also records references/old.md, a file this build
// does not ship, as written by an earlier sync. Answers the tarnkit skill directory.
fs::path synced_with_retired_file(const fs::path& dir) {
    sync(dir);
    const fs::path skill = dir / "tarnkit";
    Json files = marker_of(skill)["files"];
    put(skill / "references/old.md", "old text");
    // The hash is that of the bytes just written, so the file looks unchanged since the sync and
    // may be deleted. Recording any other hash would make it an edit that has to stay.
    files["references/old.md"] = sha256_lower_hex("old text");
    put_marker(skill, files);
    return skill;
}

TEST(SkillSync, FilesNoLongerShipped) {
    TempDir t;
    const fs::path dir = t / "skills";
    const fs::path skill = synced_with_retired_file(dir);
    Json files = marker_of(skill)["files"];
    put(skill / "references/kept.md", "edited since");
    // The recorded hash belongs to a different text than the one on disk, so this retired file
    // counts as edited and must not be deleted.
    files["references/kept.md"] = sha256_lower_hex("as written");
    // A record that climbs out of the skill names nothing the sync may delete, even when the hash fits.
    put(t / "outside.md", "outside");
    // Seen from skills/tarnkit, the two steps up lead to the temporary folder, so the path names
    // the outside.md written above. With a matching hash, only the check on the path keeps that
    // file from being deleted.
    files["../../outside.md"] = sha256_lower_hex("outside");
    put_marker(skill, files);
    SyncReport r = sync(dir);
    EXPECT_EQ(r.removed, std::vector<std::string>{"tarnkit/references/old.md"});
    EXPECT_FALSE(fs::exists(skill / "references/old.md"));
    EXPECT_EQ(read_file(skill / "references/kept.md"), "edited since");
    EXPECT_TRUE(fs::exists(t / "outside.md"));
    const Json after = marker_of(skill)["files"];
    EXPECT_EQ(after.size(), 15u);
    // The edited file stays on disk but loses its record, so the marker no longer ties it to the
    // sync.
    EXPECT_FALSE(after.contains("references/kept.md"));
}

// Holds a file undeletable (the immutable attribute: modes do not stop root) for the test's life.
struct Undeletable {
    fs::path path;
    bool held = false;
    explicit Undeletable(fs::path p) : path(std::move(p)) {
        held = std::system(("chattr +i '" + path.string() + "' 2>/dev/null").c_str()) == 0;
    }
    ~Undeletable() {
        if (held) (void)std::system(("chattr -i '" + path.string() + "'").c_str());
    }
};

TEST(SkillSync, AFileThatCouldNotBeDeletedStaysRecordedUntilItGoes) {
    TempDir t;
    const fs::path dir = t / "skills";
    const fs::path skill = synced_with_retired_file(dir);
    {
        Undeletable stuck(skill / "references/old.md");
        // Skipping returns from the test at once. Without the attribute the sync would simply
        // delete the file and the checks below would fail.
        if (!stuck.held) GTEST_SKIP() << "this file system cannot hold a file undeletable";
        SyncReport r = sync(dir);
        EXPECT_TRUE(r.removed.empty());
        // Keeping the record matters, because without it the next sync would no longer know that
        // the file was its own to delete.
        EXPECT_TRUE(marker_of(skill)["files"].contains("references/old.md"));
    }
    // The end of the block has lifted the attribute, so the same unforced sync now succeeds in
    // deleting the file and drops its record.
    SyncReport retry = sync(dir);
    EXPECT_EQ(retry.removed, std::vector<std::string>{"tarnkit/references/old.md"});
    EXPECT_FALSE(marker_of(skill)["files"].contains("references/old.md"));
}

// A skill that is no longer shipped is deleted only when the files on disk match its marker
// exactly. An extra, changed or missing file makes the sync keep and report it. A folder without a
// marker, or managed by another name, is left alone and appears in neither list, so both flags are
// false there.
TEST(SkillSync, RetiredSkills) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& skill)> spoil;  // after an intact retired skill is laid out
        const char* managed_by;
        bool removed;
        bool kept;
    } cases[] = {
        {"intact", [](const fs::path&) {}, "tarn", true, false},
        {"extra file", [](const fs::path& s) { put(s / "notes/extra.md", "x"); }, "tarn", false, true},
        {"recorded file changed", [](const fs::path& s) { put(s / "SKILL.md", "changed"); }, "tarn", false, true},
        {"recorded file missing", [](const fs::path& s) { fs::remove(s / "ref.md"); }, "tarn", false, true},
        // A sync killed while writing leaves its temporary; the writer is gone, so it is no edit.
        {"a killed writer's temporary",
         [](const fs::path& s) { put(s / fmt::format(".ref.md.tmp-{}-1-0badf00d", gone_pid()), "half"); }, "tarn",
         true, false},
        {"a live writer's temporary",
         [](const fs::path& s) { put(s / fmt::format(".ref.md.tmp-{}-0badf00d", ::getpid()), "half"); }, "tarn",
         false, true},
        {"managed by someone else", [](const fs::path&) {}, "other", false, false},
        {"no marker", [](const fs::path& s) { fs::remove(s / ".tarn-skill.json"); }, "tarn", false, false},
    };
    for (const auto& c : cases) {
        TempDir t;
        const fs::path dir = t / "skills";
        const fs::path skill = dir / "oldskill";
        put(skill / "SKILL.md", "---\nname: oldskill\n---\n");
        put(skill / "ref.md", "ref");
        // Both hashes fit the files just written, so the folder is intact until `spoil` changes
        // it. The marker has to be in place first, because one case removes it again.
        put_marker(skill, Json{{"SKILL.md", sha256_lower_hex("---\nname: oldskill\n---\n")}, {"ref.md", sha256_lower_hex("ref")}},
                   c.managed_by);
        c.spoil(skill);
        SyncReport forced = sync(dir, true);  // force has no say over retired skills
        EXPECT_EQ(forced.retired_removed == std::vector<std::string>{"oldskill"}, c.removed) << c.what;
        EXPECT_EQ(forced.retired_kept == std::vector<std::string>{"oldskill"}, c.kept) << c.what;
        EXPECT_EQ(fs::exists(skill), !c.removed) << c.what;
    }
    // A link to an intact retired skill kept elsewhere is not followed: neither it nor its target goes.
    TempDir t;
    const fs::path elsewhere = t / "elsewhere";
    put(elsewhere / "SKILL.md", "s");
    // The target would qualify for removal if it were an ordinary folder in the skills directory,
    // so only the link itself keeps it from being touched.
    put_marker(elsewhere, Json{{"SKILL.md", sha256_lower_hex("s")}});
    fs::create_directories(t / "skills");
    fs::create_directory_symlink(elsewhere, t / "skills/linked");
    SyncReport r = sync(t / "skills");
    EXPECT_TRUE(r.retired_removed.empty() && r.retired_kept.empty());
    EXPECT_TRUE(fs::exists(elsewhere / "SKILL.md"));
}

// The sync is on unless the variable holds a word for off. Case and surrounding blanks are
// ignored, as " OFF " shows, and an unset or empty value leaves it on.
TEST(SkillSync, SwitchAndFailure) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    } cases[] = {{std::nullopt, true}, {" OFF ", false}, {"no", false}, {"0", false}, {"False", false},
                 {"1", true},          {"yes", true},    {"", true}};
    for (const auto& c : cases) {
        test::ScopedEnv env("TARN_SKILL_SYNC", c.value);
        EXPECT_EQ(skill_sync_enabled(), c.enabled) << c.value.value_or("<unset>");
    }
    TempDir t;
    put(t / "skills", "a regular file where the directory should be");
    // Calls skills_sync directly, because the helper above would count the expected error as a
    // test failure.
    EXPECT_FALSE(skills_sync(t / "skills", false));
}

}  // namespace
}  // namespace tarn::skills
