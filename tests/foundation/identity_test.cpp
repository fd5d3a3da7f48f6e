// Machine ids, project ids, session-name parts, touched areas and the file-capability key.
#include <gtest/gtest.h>

#include <regex>

#include "foundation/config.hpp"
#include "foundation/filecap.hpp"
#include "foundation/ids/machine.hpp"
#include "foundation/ids/project.hpp"
#include "foundation/ids/session.hpp"
#include "foundation/touching.hpp"
#include "platform/host.hpp"
#include "support/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A raw host name is trimmed, cut at its first dot, lower-cased and stripped of dashes at the
// ends. If nothing usable is left, the result is the word "host".
TEST(ShortHostName, Shortening) {
    struct Case { std::string raw, want; };
    // The ü of "Büro-PC" is two bytes but becomes a single '-'. The last case is 47 + 1 + 12 = 60
    // characters, cut to 48. Its final '-' stays, because outer dashes are stripped before the cut
    // and not again after it.
    const Case cases[] = {
        {"My.Laptop.local\n", "my"},
        {"Büro-PC", "b-ro-pc"},
        {"  build_box-7 \n", "build_box-7"},
        {"-edge-", "edge"},
        {"", "host"},
        {".local", "host"},
        {"---", "host"},
        {"\xff\xfe", "host"},  // not UTF-8
        {std::string(47, 'a') + "-" + std::string(12, 'b'), std::string(47, 'a') + "-"},  // only a cut ends in '-'
    };
    for (const auto& c : cases) EXPECT_EQ(short_host_name_of(c.raw), c.want) << c.raw;
}

// Compares against this machine's own name instead of a literal, so the test holds on any host.
// The assertion comes first because the name is dereferenced below.
TEST(ShortHostName, RunsHostname) {
    auto name = plat::computer_dns_name();
    ASSERT_TRUE(name);
    EXPECT_EQ(short_host_name(), short_host_name_of(*name));
}

// Walks the sources of the id in order of precedence: the override, then the stored file, then a
// newly generated id.
TEST(MachineId, OverrideStoredAndGenerated) {
    TempDir d;
    EXPECT_EQ(machine_id_resolve("box", d.path(), "  given-id \n"), "given-id");

    // A blank override is ignored; a stored id with a newline after it reads as the id.
    test::write_file(d / "machine-id", "stored-id\n");
    EXPECT_EQ(machine_id_resolve("box", d.path(), "   "), "stored-id");

    // Generated: <host>-<6 hex digits>, stored without a newline, the same on the next call.
    auto fresh = d / "fresh";
    // The folder "fresh" does not exist yet, so this call has to create it as well as the file in
    // it.
    std::string id = machine_id_resolve("box", fresh, std::nullopt);
    EXPECT_TRUE(std::regex_match(id, std::regex("box-[0-9a-f]{6}"))) << id;
    EXPECT_EQ(test::read_file(fresh / "machine-id"), id);
    EXPECT_EQ(machine_id_resolve("box", fresh, std::nullopt), id);

    // Through the state directory and the environment.
    ScopedEnv home("TARN_HOME", (d / "home").string());
    // Clears any id set in the environment of whoever runs the tests, which would otherwise win
    // over the generated one.
    ScopedEnv none("TARNKIT_MACHINE_ID", std::nullopt);
    std::string first = machine_id_for("laptop");
    EXPECT_TRUE(first.starts_with("laptop-")) << first;
    EXPECT_EQ(machine_id_for("laptop"), first);
    // An id is already stored under TARN_HOME at this point, so this shows that the variable wins
    // over the file.
    ScopedEnv given("TARNKIT_MACHINE_ID", "from-env");
    EXPECT_EQ(machine_id_for("laptop"), "from-env");
}

// With nowhere to store an id, two calls can agree only if the id is computed from fixed inputs
// and not drawn at random.
TEST(MachineId, UnpersistableFallsBackToAStableDerivedIdWithAWarning) {
    TempDir d;
    test::write_file(d / "file", "x");
    auto state = d / "file" / "state";  // cannot be created: its parent is a file
    testing::internal::CaptureStderr();
    std::string a = machine_id_resolve("box", state, std::nullopt);
    std::string b = machine_id_resolve("box", state, std::nullopt);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("box-[0-9a-f]{6}"))) << a;
    std::string line = fmt::format(
        "[tarnkit] warning: could not persist a machine id to {} — falling back to an id derived from the "
        "hostname and home path, which is NOT unique across machines. Set TARNKIT_MACHINE_ID to a value of "
        "your choosing, or make that directory writable.\n",
        (state / "machine-id").string());
    // The warning is printed by both calls, not once per process, so the expected text is the same
    // line twice.
    EXPECT_EQ(err, line + line);
    // The host name is the same as before and only the state directory differs, so the directory
    // must enter the derived id too.
    EXPECT_NE(machine_id_resolve("box", d / "file" / "other", std::nullopt), a);
}

TEST(ProjectId, SpellingsOfOneFolderNameOneProject) {
    // Pins the id to a literal value. A change to the hash, its input or the alphabet would give
    // existing folders new ids, and this line would show it.
    EXPECT_EQ(project_id("abc", "/tmp/x"), "e2frrbfetec0g");
    EXPECT_EQ(project_id("abc", "/private/tmp/x"), "e2frrbfetec0g");

    struct Same { const char* a; const char* b; };
    // Paths are normalised as text, so none of these folders has to exist. In "a/../../x" the
    // first ".." removes "a", the second has nothing left to remove and is dropped, and "x"
    // remains.
    const Same same[] = {
        {"C:\\work\\a\\..\\b", "C:/work/b"},
        {"", "."},  // nothing is appended after the 0x00 byte either way
        {"", "a/.."},
        {"/tmp", "/private/tmp"},
        {"/var/lib/", "/private/var/lib"},
        {"/w//x/./y", "/w/x/y"},
        {"a/../../x", "x"},
    };
    for (const auto& c : same) EXPECT_EQ(project_id("m", c.a), project_id("m", c.b)) << c.a << " vs " << c.b;

    // The /private prefix is dropped only before a whole folder name such as /tmp, not before
    // /tmpx. Absolute and relative paths stay apart, the empty path and "/" included.
    const Same differ[] = {{"/tmpx", "/private/tmpx"}, {"/w/x", "w/x"}, {"", "/"}};
    for (const auto& c : differ) EXPECT_NE(project_id("m", c.a), project_id("m", c.b)) << c.a << " vs " << c.b;
    EXPECT_NE(project_id("m1", "/w"), project_id("m2", "/w"));
    // Even empty inputs give a full id of 13 characters, from digits and lower-case letters
    // without i, l, o and u.
    EXPECT_TRUE(std::regex_match(project_id("", ""), std::regex("[0-9a-hjkmnp-tv-z]{13}")));
}

TEST(SessionId, SuffixBase) {
    struct Case { const char* name; std::optional<std::string> want; };
    // The part after the last '-' counts as a suffix at 6 and at 10 characters, but not at 2 or
    // 11, nor with an underscore in it. Letter case does not matter, and the base before the dash
    // must not be empty.
    const Case cases[] = {
        {"fix-login-a1b2c3", "fix-login"},
        {"fix-login-a1", std::nullopt},
        {"-abcdef", std::nullopt},
        {"x-ABCdef1234", "x"},
        {"x-abcdef12345", std::nullopt},
        {"x-abc_def", std::nullopt},
        {"plain", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(id_suffix_base(c.name), c.want) << c.name;
}

TEST(SessionId, RandomPickReachesEveryEntryAndOnlyThem) {
    const std::string_view words[] = {"amber", "birch", "cedar"};
    std::map<std::string_view, int> seen;
    // If the picks are even, the chance that a given word is missed 300 times is (2/3)^300, about
    // 1 in 10^53, so the test does not fail by bad luck.
    for (int i = 0; i < 300; ++i) ++seen[random_pick(words)];
    // The size must be checked before the loop below, because seen[w] would insert a missing word
    // with a count of 0 and hide the gap.
    EXPECT_EQ(seen.size(), 3u);
    for (auto w : words) EXPECT_GT(seen[w], 0) << w;
}

TEST(TouchedArea, Cases) {
    // Case holds bare pointers, so the strings built below must be named variables that outlive
    // the table.
    struct Case { const char* path; const char* root; std::optional<std::string> want; };
    const std::string long_area = "d" + std::string(59, 'x');
    const std::string path_long = "/repo/" + long_area + "/f";
    // The text is 40 + 2 + 44 = 86 bytes. Its last 45 bytes start at byte 41, the second byte of
    // 'é', so the cut moves on by one and keeps just the 44 b's.
    const std::string accented = std::string(40, 'a') + "é" + std::string(44, 'b');  // 'é' straddles the cut
    const std::string path_accented = "/repo/" + accented + "/f";
    // A file gives the first folder below the root, while a path ending in '/' is itself a folder
    // and is kept whole, as with "docs/api/". The root must match up to a folder border, so
    // /repository is not inside /repo.
    const Case cases[] = {
        {"/repo/src/app/index.html", "/repo/", "src"},
        {"/repo/README.md", "/repo/", std::nullopt},
        {"/other/x", "/repo/", std::nullopt},
        {"./docs/", "/repo/", "docs"},
        {"src/a.c", "/repo", "src"},
        {"/repo", "/repo", std::nullopt},
        {"/repository/x/y", "/repo", std::nullopt},
        {"/repo//lib/x", "/repo", "lib"},
        {"/repo/../etc/passwd", "/repo", std::nullopt},
        {"docs/api/", "/repo", "docs/api"},
        {path_long.c_str(), "/repo", "…" + long_area.substr(long_area.size() - 45)},
        {path_accented.c_str(), "/repo", "…" + std::string(44, 'b')},
    };
    for (const auto& c : cases) EXPECT_EQ(touched_area(c.path, c.root), c.want) << c.path;
}

// Unlike touched_area, this keeps the whole folder path of a file: /repo/src/a/x.c gives "src/a",
// not "src".
TEST(TouchedDirLabel, TheFileFolderUnderTheDirectory) {
    struct Case { const char* path; const char* dir; std::optional<std::string> want; };
    // 4 + 50 = 54 bytes, so keeping the last 45 drops "src/" and five of the q's.
    const std::string deep = "src/" + std::string(50, 'q');
    const std::string path_deep = deep + "/f.c";
    const Case cases[] = {
        {"/repo/src/a/x.c", "/repo/", "src/a"},
        {"src/a/x.c", "/repo", "src/a"},
        {"./././lib/z.c", "/repo", "lib"},
        {"docs/api/", "/repo", "docs/api"},
        {"/repo/README.md", "/repo", std::nullopt},
        {"README.md", "/repo", std::nullopt},
        {"/repo", "/repo", std::nullopt},
        {"/repository/x/y", "/repo", std::nullopt},
        {"/etc/passwd", "/repo", std::nullopt},
        {"src/../../etc/x", "/repo", std::nullopt},
        {"", "/repo", std::nullopt},
        {path_deep.c_str(), "/repo", "…" + deep.substr(deep.size() - 45)},
    };
    for (const auto& c : cases) EXPECT_EQ(touched_dir_label(c.path, c.dir), c.want) << c.path;
}

// Two keys must differ, which a constant or a buffer left at zero would fail.
TEST(FileCap, FreshKeys) {
    auto a = filecap_key_new();
    auto b = filecap_key_new();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarn
