// Helpers shared by the unit tests: running coroutines to completion, temporary directories,
// scoped environment variables and the stand-in server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"

namespace tarn::test {

// The checkout's root and the built `tarn` binary (absolute paths).
const char* source_dir_path();
const char* tarn_binary_path();
inline std::string source_dir() { return source_dir_path(); }

// Polls `pred` every 20 ms until it holds or `limit` has passed; its last answer.
template <class F>
bool wait_until(F&& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Runs an awaitable on the shared runtime and waits for its value.
template <class T>
T run(asio::awaitable<T> task) {
    return runtime().block_on(std::move(task));
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// What someone else may leave at a name where a reader expects a small regular file.
enum class Planted { fifo, link_out, directory, oversized };
inline constexpr Planted kPlanted[] = {Planted::fifo, Planted::link_out, Planted::directory, Planted::oversized};
// Puts `kind` at `path` (nothing may be there yet): a FIFO, a link to `outside` (a regular file
// the test fills), an empty directory, or a sparse file of `oversized` bytes.
void plant(const std::filesystem::path& path, Planted kind, const std::filesystem::path& outside,
           uint64_t oversized = uint64_t(1) << 30);
// The phrase a refusal of `kind` ends with: "is not a regular file (a FIFO)", "is a symbolic
// link", "is not a regular file (a directory)", "is too large".
std::string_view planted_refusal(Planted kind);

// Keeps a reader that opens the FIFO at `path` and blocks from hanging the test: while it lives, a
// thread keeps opening and closing the writing end, which lets every blocked open go on to an
// empty read.
class FifoRelease {
public:
    explicit FifoRelease(std::filesystem::path fifo);
    ~FifoRelease();
    FifoRelease(const FifoRelease&) = delete;
    FifoRelease& operator=(const FifoRelease&) = delete;

private:
    std::filesystem::path fifo_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

std::string read_file(const std::filesystem::path& p);
// The permission bits of `p` itself (a link is not followed); a failing lstat fails the test.
unsigned mode_of(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);
// JSON written in a test, which must be valid.
Json J(const char* text);
// The member names of a JSON object, in their stored order.
std::vector<std::string> keys_of(const Json& j);
// A bearer token whose middle part carries `claims` as given; its other parts are never read.
std::string token_with(std::string_view claims);

// Whether the process `pid` ignores the signal `sig` (its SigIgn mask in /proc): a shell's
// `trap '' TERM` has taken effect once this holds. False when the process cannot be read.
bool ignores_signal(int64_t pid, int sig);

// The result of running a program to completion.
struct ProcessResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};
// Runs `argv` with `env_overrides` added to this process's environment (a value of nullopt removes
// the variable) and `cwd` as working directory; waits for it.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env_overrides = {},
                          const std::filesystem::path& cwd = {});

// The stand-in server (tests/standins/server.py) as a child process for one test.
class Standin {
public:
    // `args` are extra command-line arguments (e.g. "--tls", cert, key, "--switch", "x=1");
    // `script` names another stand-in beside server.py that starts the same way.
    explicit Standin(std::vector<std::string> args = {}, std::string script = "server.py");
    ~Standin();
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    int port() const { return port_; }
    // The whole JSON line the stand-in printed when it started listening.
    const Json& ready() const { return ready_; }
    std::string url() const;  // http://127.0.0.1:<port> (https with --tls)

    Json journal();
    void reset();
    void set_switch(const std::string& name, const Json& value);

private:
    std::string control(const std::string& method, const std::string& path, const std::string& body);

    int pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
    bool tls_ = false;
    Json ready_;
};

}  // namespace tarn::test
