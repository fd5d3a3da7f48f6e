// Files inside an artifact: media types, path encoding, file names, the bundle listing (hidden
// names, links, a cycle) and the upload of a bundle file as the service receives it.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/bundle.hpp"
#include "collection/artifact/routes.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

namespace fs = std::filesystem;
using test::J;

TEST(ArtifactPaths, MediaTypesEncodingAndFileNames) {
    const std::pair<const char*, const char*> types[] = {
        {"report.HTML", "text/html"},        {"a/b.txt", "text/plain"},          {"d.json", "application/json"},
        {"t.csv", "text/csv"},               {"sub dir/a+b.png", "image/png"},  {"x.JPG", "image/jpeg"},
        {"x.jpeg", "image/jpeg"},            {"rep.PDF", "application/pdf"},    {"b.zip", "application/zip"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        // The extension is taken from the whole path: a dotted folder does not lend its own.
        {"v1.txt/README", "application/octet-stream"},
        {"html", "text/html"},
    };
    for (auto [path, type] : types) EXPECT_EQ(media_type_of(path), type) << path;

    // Each byte outside the unreserved set is encoded, but slashes stay as separators, even
    // doubled or at the end. A backslash is part of a name here, so it becomes %5C.
    const std::pair<const char*, const char*> encoded[] = {
        {"sub dir/a+b.png", "sub%20dir/a%2Bb.png"},
        {"x\\y.txt", "x%5Cy.txt"},
        {"a//b/", "a//b/"},
        {"é/~._-", "%C3%A9/~._-"},
        {"", ""},
    };
    for (auto [path, want] : encoded) EXPECT_EQ(encode_file_path(path), want) << path;

    // The result is the last component of the path. Where that is "..", is absent as in "/", or is
    // not valid UTF-8, the whole path comes back unchanged, so "d/bad\xff" keeps its folder.
    const std::pair<std::string, std::string> names[] = {
        {"./rep.PDF", "rep.PDF"}, {"/tmp/a b.txt", "a b.txt"}, {"plain", "plain"},
        {"dir/..", "dir/.."},     {"/", "/"},                  {"bad\xff.bin", "bad\xff.bin"},
        {"d/bad\xff", "d/bad\xff"},
    };
    for (const auto& [path, want] : names) EXPECT_EQ(file_name_of(path), want) << path;
}

std::vector<std::string> relatives(const std::vector<BundleFile>& files) {
    std::vector<std::string> out;
    for (const BundleFile& f : files) out.push_back(f.relative);
    // Sorted so that the tests do not depend on the order in which the directory is read.
    std::ranges::sort(out);
    return out;
}

// The bundle of the tests below: three visible files among hidden ones, a backslash in a name and
// a link back to the bundle's own top.
void make_bundle(const fs::path& root) {
    fs::create_directories(root / ".git");
    fs::create_directories(root / "docs");
    fs::create_directories(root / "sub dir");
    test::write_file(root / ".git" / "x", "git");
    test::write_file(root / ".env", "SECRET=1");
    // A hidden file inside a visible folder: hiding must be checked at every level, not just at
    // the top.
    test::write_file(root / "docs" / ".notes.md", "hidden");
    test::write_file(root / "docs" / "page.html", "<p>");
    test::write_file(root / "sub dir" / "a+b.png", "png");
    test::write_file(root / "x\\y.txt", "text");
    // The target is relative to the link's own folder, so loop leads back to root. A walk that
    // followed it blindly would list loop/docs/page.html, then loop/loop/docs/page.html, and so
    // on.
    fs::create_directory_symlink(".", root / "loop");
}

TEST(BundleFiles, ListsVisibleFilesOnceAndEndsOnALinkCycle) {
    test::TempDir dir;
    make_bundle(dir.path());
    auto files = bundle_files(dir.path());
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(relatives(*files), (std::vector<std::string>{"docs/page.html", "sub dir/a+b.png", "x\\y.txt"}));
    // The local path is the one to open, the relative one is the name the service gets; joined to
    // the folder they must agree.
    for (const BundleFile& f : *files) EXPECT_EQ(f.local, dir.path() / f.relative);

    // A link inside the folder is followed: to a directory under the link's name (here one hidden
    // under its own), to a file listed; a link to nothing is not an error.
    fs::create_directories(dir / ".shared");
    // This one file is expected twice, as linked/shared.csv and as direct.csv, since each link
    // lends its own name. It must not appear under .shared, which stays hidden.
    test::write_file(dir / ".shared" / "shared.csv", "a,b");
    fs::create_directory_symlink(".shared", dir / "linked");
    fs::create_symlink(".shared/shared.csv", dir / "direct.csv");
    fs::create_symlink("absent", dir / "dangling");
    files = bundle_files(dir.path());
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(relatives(*files), (std::vector<std::string>{"direct.csv", "docs/page.html", "linked/shared.csv",
                                                           "sub dir/a+b.png", "x\\y.txt"}));

    // A link out of the folder, to a file or to a directory, is refused by its path.
    test::TempDir other;
    test::write_file(other / "secret.csv", "a,b");
    for (const bool to_dir : {false, true}) {
        // A new folder for each round, so the single link in it is the only possible cause of the
        // refusal.
        test::TempDir held;
        test::write_file(held / "page.html", "<p>");
        const fs::path link = held / "out";
        if (to_dir) fs::create_directory_symlink(other.path(), link);
        else fs::create_symlink(other / "secret.csv", link);
        auto refused = bundle_files(held.path());
        ASSERT_FALSE(refused) << to_dir;
        // The message starts with the path of the link, not of its target, so the user can find
        // the entry to remove.
        EXPECT_TRUE(refused.error().message.starts_with(link.string() + ": is a link out of the folder (to "))
            << refused.error().message;
    }

    test::TempDir hidden_only;
    test::write_file(hidden_only / ".a", "x");
    fs::create_directories(hidden_only / ".d");
    test::write_file(hidden_only / ".d" / "b", "x");
    files = bundle_files(hidden_only.path());
    ASSERT_TRUE(files);
    // A folder with nothing visible is a success with an empty list, unlike the folder below that
    // does not exist.
    EXPECT_TRUE(files->empty());

    auto missing = bundle_files(dir / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, fmt::format("read {}: No such file or directory", (dir / "nowhere").string()));
}

TEST(BundleFiles, UploadsGoToEncodedPathsWithTheirTypes) {
    test::Standin standin{{"--routes", "artifacts"}};
    ArtifactContext ctx{standin.url(), test::token_with(R"({"workspace":"ws-1"})"), "ws-1"};
    auto made = test::run(artifact_create(ctx, {.alias = "c1", .type = "creation"}));
    ASSERT_TRUE(made);
    const std::string id = json_str(*made, "id").value_or("");

    test::TempDir dir;
    make_bundle(dir.path());
    auto files = bundle_files(dir.path());
    ASSERT_TRUE(files);
    for (const BundleFile& f : *files) {
        auto sent = test::run(creation_file_upload(ctx, id, f.local, f.relative));
        ASSERT_TRUE(sent) << sent.error().message;
    }
    std::vector<std::pair<std::string, std::string>> puts;
    for (const Json& e : standin.journal()) {
        // The journal also holds the create request from above, which is no upload.
        if (e["method"] != "PUT") continue;
        std::string type;
        for (const Json& h : e["headers"])
            if (to_lower_ascii(h[0].get<std::string>()) == "content-type") type = h[1];
        puts.emplace_back(json_str(e, "raw").value_or(""), type);
    }
    // Both sides are compared in sorted order, so the order of the uploads does not matter.
    std::ranges::sort(puts);
    const std::string base = fmt::format("/ws-1/artifacts/{}/files/", id);
    EXPECT_EQ(puts, (std::vector<std::pair<std::string, std::string>>{{base + "docs/page.html", "text/html"},
                                                                      {base + "sub%20dir/a%2Bb.png", "image/png"},
                                                                      {base + "x%5Cy.txt", "text/plain"}}));

    // No times count is given, so the failure stays on for the rest of the test. The empty body
    // has no error string, which brings out the fallback text "upload failed".
    standin.set_switch("artifacts_fail", J(R"({"file_put": {"status": 413, "body": {}}})"));
    auto refused = test::run(creation_file_upload(ctx, id, dir / "sub dir" / "a+b.png", "sub dir/a+b.png"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "upload sub dir/a+b.png failed (HTTP 413): upload failed");

    auto unreadable = test::run(creation_file_upload(ctx, id, dir / "gone.txt", "gone.txt"));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, fmt::format("read {}: No such file or directory", (dir / "gone.txt").string()));
}

}  // namespace
}  // namespace tarn::collection
