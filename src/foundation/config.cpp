#include "foundation/config.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn {

namespace fs = std::filesystem;

namespace {
std::atomic<bool> g_test_build{false};
// The variable CTest sets for every test it starts; a build-tool test runner's mark.
constexpr const char* kTestRunnerVar = "CTEST_INTERACTIVE_DEBUG_MODE";
}  // namespace

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string kesto_server_url() {
    auto v = env_var("KESTO_SERVER");
    return v && !v->empty() ? *v : std::string(kKestoBuiltInServer);
}

std::string model_proxy_example_url() {
    auto v = env_var("TARNKIT_MODEL_PROXY_EXAMPLE_URL");
    return v && !v->empty() ? *v : std::string(kModelProxyBuiltInUrl);
}

bool opt_str_is_one(const std::optional<std::string>& v) { return v && *v == "1"; }

void set_test_build(bool on) { g_test_build = on; }

std::optional<fs::path> user_home_dir() { return user_home_dir_from(env_var); }

std::optional<fs::path> user_home_dir_from(const EnvLookup& var) {
    auto nonempty = [&var](const char* n) -> std::optional<std::string> {
        auto v = var(n);
        if (v && !v->empty()) return v;
        return std::nullopt;
    };
    if (auto v = nonempty("USERPROFILE")) return fs::path(*v);
    if (auto v = nonempty("HOME")) return fs::path(*v);
    auto drive = nonempty("HOMEDRIVE");
    auto path = nonempty("HOMEPATH");
    if (drive && path) return fs::path(*drive + *path);
    return std::nullopt;
}

std::optional<fs::path> user_state_dir() {
    auto h = user_home_dir();
    if (!h) return std::nullopt;
    return *h / ".tarn";
}

fs::path test_home_dir() {
    static std::once_flag once;
    static fs::path dir;
    std::call_once(once, [] {
        dir = fs::temp_directory_path() / fmt::format("tarn-test-home-{}", ::getpid());
        (void)plat::create_private_dir_all(dir);
        // Every test process makes one; without this a suite run leaves hundreds behind. A forked
        // child that exits through exit() must not take its parent's home away.
        static const pid_t owner = ::getpid();
        std::atexit([] {
            if (::getpid() != owner) return;
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
    });
    return dir;
}

bool is_test_binary() {
    if (g_test_build) return true;
    // Where the running program lies does not change while it runs, and the state directory is
    // asked for on every credential read: the directory is judged once, with the test runner's
    // variable and without it, and the variable is looked up only where the two differ.
    struct Judged {
        bool without_runner = false;
        bool with_runner = false;
    };
    static const Judged judged = [] {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return Judged{};
        return Judged{is_test_build_dir(exe.parent_path(), false), is_test_build_dir(exe.parent_path(), true)};
    }();
    if (judged.without_runner == judged.with_runner) return judged.without_runner;
    return std::getenv(kTestRunnerVar) != nullptr ? judged.with_runner : judged.without_runner;
}

bool is_test_build_dir(const fs::path& dir, bool runner_present) {
    std::string prev;
    for (const auto& c : dir) {
        std::string s = c.string();
        if (s == "deps" && (prev == "debug" || prev == "release")) return true;
        prev = s;
    }
    return runner_present && dir.filename() == "deps";
}

bool points_at_user_state_dir(const fs::path& value, bool test_build) {
    if (!test_build) return false;
    auto user = user_state_dir();
    if (!user) return false;
    // Weakly canonical, so that a spelling of a directory that does not exist yet (the user's
    // `.tarn` before its first use) is still recognised: "a//.tarn", "a/x/../.tarn".
    std::error_code e1, e2;
    fs::path a = fs::weakly_canonical(value, e1);
    fs::path b = fs::weakly_canonical(*user, e2);
    // "x/.tarn/" names the same directory as "x/.tarn".
    auto dir_form = [](fs::path p) { return p.has_filename() || !p.has_relative_path() ? p : p.parent_path(); };
    if (!e1 && !e2) return dir_form(a) == dir_form(b);
    auto text = [](const fs::path& p) {
        std::string s = p.lexically_normal().string();
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    };
    return text(value) == text(*user);
}

fs::path state_dir_from(const EnvLookup& var) {
    if (auto th = var("TARN_HOME")) return fs::path(*th);
    if (auto h = user_home_dir_from(var)) return *h / ".tarn";
    return fs::path(".") / ".tarn";
}

fs::path default_home_dir() {
    if (is_test_binary()) return test_home_dir();
    if (auto s = user_state_dir()) return *s;
    return fs::path(".") / ".tarn";
}

fs::path home_dir() {
    // Read where the environment holds it: every credential read asks, so no copy in between.
    if (const char* th = std::getenv("TARN_HOME")) {
        fs::path p(th);
        if (points_at_user_state_dir(p, is_test_binary())) return test_home_dir();
        return p;
    }
    return default_home_dir();
}

Result<fs::path> home_dir_ensure() {
    fs::path p = home_dir();
    // Secrets live here: created owner-only whatever the umask. A directory that is shared (such
    // as /tmp) or another user's is refused rather than narrowed under everyone else.
    if (auto made = plat::create_private_dir_all(p, "the state directory"); !made) return fail(made.error());
    return p;
}

uint64_t env_u64_or(const char* name, uint64_t fallback) {
    auto v = env_var(name);
    if (!v || !is_valid_utf8(*v)) return fallback;
    auto n = parse_u64_decimal(trim_unicode(*v));
    return n && *n != 0 ? *n : fallback;
}

}  // namespace tarn
