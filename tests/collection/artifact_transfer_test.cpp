// The pieces of the artifact transfer verbs that decide what is sent or kept: the multipart plan
// numbers, the etag as completed, and the writer that replaces a downloaded file without losing the
// old one on failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "collection/artifact/outfile.hpp"
#include "collection/artifact/transfer.hpp"
#include "support/testing.hpp"

namespace tarn::collection {
namespace {

namespace fs = std::filesystem;
using test::J;

TEST(ArtifactMultipart, PartSizeCountAndEtag) {
    const std::pair<std::optional<std::string>, uint64_t> sizes[] = {
        {std::nullopt, 8 * kMiB}, {"3", 5 * kMiB},  {"5", 5 * kMiB},         {"6", 6 * kMiB},
        {"64", 64 * kMiB},        {"x", 8 * kMiB},  {"-6", 8 * kMiB},        {"", 8 * kMiB},
        // A count of MiB that overflows in bytes reads like no number at all.
        {"18446744073709551615", 8 * kMiB},
    };
    for (const auto& [flag, want] : sizes) EXPECT_EQ(multipart_part_size(flag), want) << flag.value_or("(none)");

    struct Count {
        uint64_t size, part_size, want;
    };
    const Count counts[] = {
        {0, 8 * kMiB, 1},                 // an empty file is still one (empty) part
        {12 * kMiB, 8 * kMiB, 2},         // 8 MiB and 4 MiB
        {12 * kMiB + 1, 5 * kMiB, 3},     //
        {10 * kMiB, 5 * kMiB, 2},         // an exact multiple adds no empty part
        {1, 5 * kMiB, 1},
    };
    for (const Count& c : counts) EXPECT_EQ(multipart_part_count(c.size, c.part_size), c.want) << c.size;

    const std::pair<const char*, const char*> etags[] = {
        {R"("abc")", "abc"}, {"abc", "abc"}, {R"(""a"b"")", R"(a"b)"}, {R"(")", ""}, {"", ""}};
    for (auto [header, want] : etags) EXPECT_EQ(etag_unquoted(header), want) << header;
}

TEST(ArtifactOutputFile, ReplacesWholeKeepingModeAndFollowingLinks) {
    test::TempDir dir;
    const fs::path file = dir.path() / "keep.txt";
    test::write_file(file, "old contents that are longer");
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(replace_file(file, "new"));
    EXPECT_EQ(test::read_file(file), "new");
    EXPECT_EQ(test::mode_of(file), 0640u);

    // A link at the name is followed: the file it leads to is replaced and the link stays a link.
    const fs::path link = dir.path() / "link";
    fs::create_symlink("keep.txt", link);
    ASSERT_TRUE(replace_file(link, "through the link"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(file), "through the link");

    // A new file takes the mode a plain create would give it.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(replace_file(dir.path() / "new.bin", std::string("\0\x01\r\n", 4)));
    ::umask(mask);
    EXPECT_EQ(test::read_file(dir.path() / "new.bin"), std::string("\0\x01\r\n", 4));
    EXPECT_EQ(test::mode_of(dir.path() / "new.bin"), 0644u);

    // A device is written, not renamed over; a directory is refused; no temporary is left behind.
    ASSERT_TRUE(replace_file("/dev/null", "gone"));
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    auto refused = replace_file(dir.path(), "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Is a directory");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"keep.txt", "link", "new.bin"}));
}

// The directory takes no new entry, so the file is written in place; a write cut short (here by
// the file size limit) must leave what the file held.
TEST(ArtifactOutputFile, AWriteInPlaceThatFailsPutsTheOldBytesBack) {
    test::TempDir dir;
    const fs::path file = dir.path() / "keep.txt";
    test::write_file(file, "the old contents");
    const auto chattr = [&](const char* how) {
        return std::system(fmt::format("chattr {} '{}' 2>/dev/null", how, dir.path().string()).c_str()) == 0;
    };
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    if (!chattr("+i")) GTEST_SKIP() << "this file system cannot make a directory immutable";
    // Nothing between here and the last chattr stops the test: the folder must become removable.
    EXPECT_TRUE(replace_file(file, "new"));
    EXPECT_EQ(test::read_file(file), "new");
    test::write_file(file, "the old contents");

    const auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 4096;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto cut = replace_file(file, std::string(64 * 1024, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, xfsz);
    chattr("-i");
    EXPECT_FALSE(cut);
    EXPECT_EQ(test::read_file(file), "the old contents");
}

}  // namespace
}  // namespace tarn::collection
