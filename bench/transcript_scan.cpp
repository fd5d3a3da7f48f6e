// The transcript scan (every line parsed, checked, and hashed in canonical form) of a bundle's
// `messages.jsonl` against `sha256sum` of the same file: the cost of proving content over hashing
// raw bytes. The file is written once (chat-like rows of mixed size, about 200 MB), read once
// beforehand so both runs find it in the page cache, then each is timed once. It prints both times
// and their ratio.
//
//     build/release/bench_transcript_scan [MEGABYTES]   (default 200)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "skills/bundles/bundle.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_transcript(const fs::path& path, uint64_t target_bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint64_t written = 0;
    for (uint64_t i = 0; written < target_bytes; ++i) {
        tarn::skills::TranscriptMessage m;
        m.id = fmt::format("msg-{:08}", i);
        m.local_id = i % 2 ? tarn::Json(fmt::format("local-{}", i)) : tarn::Json(nullptr);
        m.created_at = 1700000000000 + i * 1000;
        tarn::Json content = tarn::Json::object();
        content["role"] = i % 2 ? "user" : "agent";
        content["content"] = {{"type", "text"}, {"text", std::string(40 + (i * 37) % 900, 'a' + char(i % 26))}};
        content["meta"] = {{"turn", i / 2}, {"tools", tarn::Json::array({"read", "edit"})}, {"ok", true}};
        m.content = std::move(content);
        const std::string line = tarn::json_compact(tarn::skills::log_message_value(m)) + "\n";
        out << line;
        written += line.size();
    }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int sha256sum_of(const fs::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const fs::path dir = fs::temp_directory_path() / fmt::format("tarn-bench-transcript-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path file = dir / "messages.jsonl";
    write_transcript(file, megabytes << 20);
    const uint64_t size = fs::file_size(file);
    if (sha256sum_of(file) != 0) {  // also brings the file into the page cache
        std::fprintf(stderr, "sha256sum failed\n");
        return 1;
    }

    auto t = Clock::now();
    auto scan = tarn::skills::transcript_scan(file);
    const double scan_s = seconds_since(t);
    if (!scan) {
        std::fprintf(stderr, "%s\n", scan.error().message.c_str());
        return 1;
    }
    t = Clock::now();
    const int rc = sha256sum_of(file);
    const double sum_s = seconds_since(t);
    fs::remove_all(dir);
    if (rc != 0) return 1;

    fmt::print("transcript: {:.1f} MB, {} messages\n", double(size) / (1 << 20), scan->count);
    fmt::print("transcript_scan  {:.3f} s  ({:.0f} MB/s)\n", scan_s, double(size) / (1 << 20) / scan_s);
    fmt::print("sha256sum        {:.3f} s  ({:.0f} MB/s)\n", sum_s, double(size) / (1 << 20) / sum_s);
    fmt::print("ratio scan/sha256sum  {:.2f}\n", scan_s / sum_s);
    return 0;
}
