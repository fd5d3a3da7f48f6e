// The project-tools methods on a real folder: which paths `ls` lists, refuses or cannot find, the
// listing's shape and bound, and the commit count `gitLog` asks for.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "skills/harness/projecttools.hpp"
#include "support/testing.hpp"

namespace tarn::skills {
namespace {

namespace fs = std::filesystem;
using test::J;
using test::TempDir;

TEST(ProjectToolsLs, PathsListedRefusedOrMissing) {
    TempDir t;
    // The root is canonical because containment is judged on resolved paths. If the temporary
    // folder were itself reached through a link, a resolved path inside it would not begin with
    // the root as spelled here.
    const fs::path root = fs::canonical(t.path()) / "session";
    fs::create_directories(root / "src" / "deep");
    test::write_file(root / "src" / "b.txt", "12345");
    fs::create_directory(t / "outside");
    fs::create_directory_symlink("/etc", root / "out");
    // The target is a sibling of the session folder within the same temporary directory, so
    // sharing a parent is not enough to count as inside.
    fs::create_directory_symlink(t / "outside", root / "sideways");
    // A link that names a folder of the session by its absolute path stays inside.
    fs::create_directory_symlink(root / "src", root / "abs");

    struct Case {
        const char* path;
        const char* want;  // the answer's `path`, or "code: message"
    } cases[] = {
        {"././src", "././src"},
        {"  ./src ", "./src"},
        {".", "."},
        {"   ", "."},
        {"abs", "abs"},
        {"../x", "invalid_args: 'path' must be relative to the session directory — '../x' is not"},
        {"src/../../x", "invalid_args: 'path' must be relative to the session directory — 'src/../../x' is not"},
        {"/etc", "invalid_args: 'path' must be relative to the session directory — '/etc' is not"},
        {"out", "access_denied: Access denied: 'out' resolves outside the session directory"},
        {"./sideways", "access_denied: Access denied: 'sideways' resolves outside the session directory"},
        {"nothing", "not_found: ls: no path 'nothing' on this machine"},
        {"src/b.txt", "not_found: ls: cannot read 'src/b.txt': Not a directory"},
        // "\" is part of a name here, not a separator.
        {"src\\deep", "not_found: ls: no path 'src\\deep' on this machine"},
    };
    // One column covers both outcomes: a listing is compared by the path it echoes, a failure by
    // its code and message. Surrounding blanks are trimmed and a blank path means ".". Paths that
    // climb out by their text are invalid_args, while those that leave through a link are
    // access_denied.
    for (const auto& c : cases) {
        Json args = Json::object();
        args["path"] = c.path;
        auto r = project_tools_ls(root, args);
        if (r) {
            EXPECT_EQ((*r)["path"], c.want) << c.path;
        } else {
            EXPECT_EQ(r.error().data["code"].get<std::string>() + ": " + r.error().message, c.want) << c.path;
        }
    }
    auto src = project_tools_ls(root, J(R"({"path":"src"})"));
    ASSERT_TRUE(src);
    // Only the file has a size. Entries come in name order, so b.txt stands before the folder.
    EXPECT_EQ((*src)["entries"], J(R"([{"name":"b.txt","kind":"file","size":5},{"name":"deep","kind":"dir"}])"));
    EXPECT_EQ((*src)["total"], 2);
    EXPECT_EQ((*src)["truncated"], false);
    auto top = project_tools_ls(root, Json::object());
    ASSERT_TRUE(top);
    // Without a path the session folder itself is listed: abs, out, sideways, src. Index 1 is
    // therefore `out`, reported as a link although it leads to a folder.
    EXPECT_EQ((*top)["entries"][1], J(R"({"name":"out","kind":"symlink"})"));
}

TEST(ProjectToolsLs, TakesFourHundredAndCountsAll) {
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    // Files are created from f449 down to f000, so the rising order checked below has to come from
    // the listing and not from the order of creation.
    for (int i = 0; i < 450; ++i) test::write_file(root / fmt::format("f{:03}", 449 - i), "");
    auto r = project_tools_ls(root, Json::object());
    ASSERT_TRUE(r);
    const Json& entries = (*r)["entries"];
    ASSERT_EQ(entries.size(), 400u);
    EXPECT_EQ((*r)["total"], 450);
    EXPECT_EQ((*r)["truncated"], true);
    // Strictly less rules out repeated names as well as wrong order.
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1]["name"], entries[i]["name"]);
}

// Whole numbers are clamped to 1 through 100, so 0 becomes 1 and 500 becomes 100. A missing limit,
// a text, a negative number or a fraction gives the default of 20 instead of an error.
TEST(ProjectToolsGitLog, Limits) {
    struct Case {
        const char* args;
        unsigned want;
    } cases[] = {
        {"{}", 20}, {R"({"limit":0})", 1}, {R"({"limit":7})", 7}, {R"({"limit":500})", 100},
        {R"({"limit":"5"})", 20}, {R"({"limit":-3})", 20}, {R"({"limit":2.5})", 20},
    };
    for (const auto& c : cases) EXPECT_EQ(git_log_limit(J(c.args)), c.want) << c.args;
}

}  // namespace
}  // namespace tarn::skills
