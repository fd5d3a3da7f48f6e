// The images ledger: what a file on disk reads as, when a use is worth a write, and that two
// processes rewriting it at once, or a writer killed mid-save, never lose or tear it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "sandbox/upkeep/imagesledger.hpp"
#include "support/forked.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

struct LedgerHome {
    TempDir root;
    ScopedEnv home{"TARN_HOME", (root / "home").string()};
    fs::path path() const { return sandbox_images_ledger_path(); }
    void put(const std::string& text) {
        fs::create_directories(path().parent_path());
        test::write_file(path(), text);
    }
};

constexpr uint64_t kMinute = 60'000;

TEST(ImagesLedger, ReadsWhatItCanAndSaysWhenTheFileIsNotJson) {
    LedgerHome h;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(sandbox_images_ledger().empty());  // no file: empty, silent
    h.put(R"({"images": [{"image": " a:1 ", "firstPulledMs": 5},
                         {"image": "b:1"},
                         {"image": "  ", "firstPulledMs": 1},
                         {"image": 7},
                         {"image": "c:1", "firstPulledMs": -3, "lastUsedMs": 9},
                         {"image": "c:1", "firstPulledMs": 4, "lastUsedMs": 8}]})");
    const auto ledger = sandbox_images_ledger();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(ledger.size(), 3u);
    EXPECT_EQ(ledger.at("a:1").lastUsedMs, 5u);  // no last use: the first pull
    EXPECT_EQ(ledger.at("b:1").firstPulledMs, 0u);
    EXPECT_EQ(ledger.at("b:1").lastUsedMs, 0u);
    EXPECT_EQ(ledger.at("c:1").firstPulledMs, 4u);  // the later row wins

    h.put("{x");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(sandbox_images_ledger().empty());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("[tarnkit:sandbox] " + h.path().string() + " is not readable JSON (", 0), 0u) << said;
    EXPECT_NE(said.find(") — treating it as empty, so NOTHING will be reaped until a pull rewrites it\n"),
              std::string::npos);
    // The next pull rewrites it whole.
    testing::internal::CaptureStderr();
    sandbox_image_record_pull("z:1", 100);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::read_file(h.path()),
              "{\n  \"images\": [\n    {\n      \"image\": \"z:1\",\n      \"firstPulledMs\": 100,\n      "
              "\"lastUsedMs\": 100\n    }\n  ]\n}");
}

TEST(ImagesLedger, AUseWritesAtMostOnceAnHourAndNeverAddsARow) {
    LedgerHome h;
    const uint64_t t0 = 1'700'000'000'000;
    sandbox_image_record_use("never:1", t0);
    EXPECT_FALSE(fs::exists(h.path()));
    sandbox_image_record_pull("i:1", t0);
    sandbox_image_record_use("never:1", t0);
    EXPECT_EQ(sandbox_images_ledger().size(), 1u);

    sandbox_image_record_use("i:1", t0 + 59 * kMinute);
    EXPECT_EQ(sandbox_images_ledger().at("i:1").lastUsedMs, t0);
    sandbox_image_record_use("i:1", t0 - kMinute);  // a clock behind the row writes nothing
    EXPECT_EQ(sandbox_images_ledger().at("i:1").lastUsedMs, t0);
    sandbox_image_record_use("i:1", t0 + 61 * kMinute);
    EXPECT_EQ(sandbox_images_ledger().at("i:1").lastUsedMs, t0 + 61 * kMinute);
    // A second pull moves the last use and keeps the first pull.
    sandbox_image_record_pull("i:1", t0 + 90 * kMinute);
    EXPECT_EQ(sandbox_images_ledger().at("i:1").firstPulledMs, t0);
    EXPECT_EQ(sandbox_images_ledger().at("i:1").lastUsedMs, t0 + 90 * kMinute);
}

TEST(ImagesLedger, TwoProcessesRecordingAtOnceLoseNoRow) {
    LedgerHome h;
    auto said = test::run_forked_together(2, [](int child) {
        for (int i = 0; i < 50; ++i) sandbox_image_record_pull("img-" + std::to_string(child) + "-" + std::to_string(i), 1);
        return std::string("done");
    });
    EXPECT_EQ(said, (std::vector<std::string>{"done", "done"}));
    EXPECT_EQ(sandbox_images_ledger().size(), 100u);
}

TEST(ImagesLedger, AWriterKilledMidSaveLeavesTheOldOrTheNewFile) {
    LedgerHome h;
    // Two ledgers large enough that a save takes a while; the writer alternates them.
    SandboxImagesLedger a, b;
    for (int i = 0; i < 2000; ++i) {
        const std::string n = "registry.example/team/image-" + std::to_string(i) + ":tag";
        a[n] = {n, 1, 1};
        b[n] = {n, 2, 2};
    }
    ASSERT_TRUE(sandbox_images_ledger_save(a));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        for (int n = 0;; ++n) {
            (void)sandbox_images_ledger_save(n % 2 ? a : b);
            if (n == 3) (void)!::write(ready[1], "r", 1);
        }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // mid-way through its fifth save, or later
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    const auto read = sandbox_images_ledger();
    EXPECT_TRUE(read == a || read == b);
    // And the next writer takes the lock the dead one held.
    sandbox_image_record_pull("after:1", 3);
    EXPECT_EQ(sandbox_images_ledger().size(), 2001u);
}

}  // namespace
}  // namespace tarn::hosting
