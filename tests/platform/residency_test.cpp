// Letting go of idle pages loses nothing: read-only file mappings come back from the file at their
// next touch, and a read-only mapping whose page this process changed (as relocated tables are) is
// never let go of, since reading it back from the file would undo the change.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/residency.hpp"
#include "support/testing.hpp"

namespace tarn::plat {
namespace {

// Pointers the loader fills in at start-up: the table's page holds relocated values, not the file's.
const char* const kNames[] = {"alpha", "beta", "gamma"};

TEST(Residency, LetsGoOfFilePagesAndKeepsWhatThisProcessChanged) {
    test::TempDir dir;
    const std::string path = (dir.path() / "mapped").string();
    const std::string file(8192, 'f');
    test::write_file(path, file);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto* clean = static_cast<char*>(::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0));
    auto* changed = static_cast<char*>(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    ::close(fd);
    ASSERT_NE(clean, MAP_FAILED);
    ASSERT_NE(changed, MAP_FAILED);
    volatile char touch = clean[0];
    (void)touch;
    changed[0] = 'c';
    changed[4096] = 'c';
    ASSERT_EQ(::mprotect(changed, 8192, PROT_READ), 0);

    EXPECT_GT(release_idle_pages(), 0u);
    EXPECT_EQ(std::string(clean, 8192), file);
    EXPECT_EQ(changed[0], 'c');
    EXPECT_EQ(changed[4096], 'c');
    EXPECT_EQ(std::string(kNames[1]), "beta");
    ::munmap(clean, 8192);
    ::munmap(changed, 8192);
}

}  // namespace
}  // namespace tarn::plat
