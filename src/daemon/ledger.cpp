#include "daemon/ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"

namespace tarn::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEpochKind = "ledger-epoch";
constexpr std::string_view kEpochSentence =
    "daemon rolls are recorded on this box from here; ABSENCE OF A ROW BELOW THIS LINE MEANS NOBODY ROLLED, "
    "absence above it means no updater could record one";

std::optional<std::string> env_nonblank(const char* name) {
    auto v = env_var(name);
    if (!v) return std::nullopt;
    std::string t(trim(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

bool is_arrival_kind(std::string_view kind) { return kind == "daemon-live" || kind == "daemon-arrived"; }

std::string line_of(std::initializer_list<std::string_view> fields) {
    std::string out;
    bool first = true;
    for (std::string_view f : fields) {
        if (!first) out += '\t';
        first = false;
        out += ledger_field_clean(f);
    }
    out += '\n';
    return out;
}

std::string own_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("unknown") : exe.string();
}

}  // namespace

std::optional<fs::path> deploy_ledger_path() {
    if (is_test_binary()) return std::nullopt;
    if (auto v = env_var("TARN_DEPLOY_LEDGER")) {
        if (v->empty()) return std::nullopt;
        return fs::path(*v);
    }
    if (auto v = env_var("VEXIL_DEPLOY_STATE_DIR"); v && !v->empty()) return fs::path(*v) / "deploys.log";
    if (auto v = env_var("HOME"); v && !v->empty()) return fs::path(*v) / ".vexil-mesh" / "deploys.log";
    return std::nullopt;
}

DeployActor deploy_actor() {
    DeployActor a;
    auto session = env_nonblank("TARNKIT_SESSION_ID");
    if (!session) session = env_nonblank("QUARN_SESSION_ID");
    if (session) {
        a.session_id = *session;
        a.has_session = true;
    }
    if (auto handle = env_nonblank("QUARN_SESSION_HANDLE")) {
        a.actor = *handle;
    } else if (session) {
        a.actor = *session;
    } else if (auto user = env_nonblank("USER")) {
        a.actor = *user;
    } else {
        a.actor = "unknown";
    }
    return a;
}

std::string deploy_timestamp(uint64_t ms) { return utc_timestamp_at(int64_t(ms / 1000)); }

std::string short_commit7(std::string_view s) {
    size_t chars = 0, i = 0;
    while (i < s.size() && chars < 7) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(s.size(), i + len);
        ++chars;
    }
    return std::string(s.substr(0, i));
}

std::string ledger_field_clean(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

Result<void> deploy_ledger_append(const fs::path& path, const std::string& time, const DeployActor& actor,
                                  const LedgerRow& row) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error(ec.message()).context(path.parent_path().string()));
    }
    std::string text;
    if (read_text(path).find(fmt::format("\t{}\t", kEpochKind)) == std::string::npos)
        text += line_of({time, actor.actor, "", kEpochKind, kEpochSentence, actor.session_id});
    const std::string detail = fmt::format("from={} dir={}{} | {}", short_commit7(row.from), row.dir,
                                           actor.has_session ? "" : " attrib=unattributed", row.note);
    text += line_of({time, actor.actor, short_commit7(row.commit), row.kind, detail, actor.session_id});

    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::from_errno().context(path.string()));
    // One write, so that a concurrent writer's line cannot land inside ours.
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    Error err("");
    bool ok = true;
    if (n < 0) {
        err = Error::from_errno().context(path.string());
        ok = false;
    } else if (size_t(n) != text.size()) {
        err = Error(fmt::format("{}: short write ({} of {} bytes)", path.string(), n, text.size()));
        ok = false;
    }
    if (::close(fd) != 0 && ok) return fail(Error::from_errno().context(path.string()));
    if (!ok) return fail(err);
    return {};
}

void deploy_arrival_record_for(const std::string& build_commit) {
    auto path = deploy_ledger_path();
    if (!path) return;
    const std::string commit = short_commit7(build_commit);

    std::string from = "unknown";
    bool found_from = false;
    const std::string text = read_text(*path);
    for (std::string_view line : split(text, '\n')) {
        auto f = split(line, '\t');
        if (f.size() < 4 || !is_arrival_kind(f[3])) continue;
        if (f[2] == commit) return;
    }
    auto lines = split(text, '\n');
    for (auto it = lines.rbegin(); it != lines.rend() && !found_from; ++it) {
        auto f = split(*it, '\t');
        if (f.size() < 4 || f[2].empty() || !is_arrival_kind(f[3])) continue;
        from = short_commit7(f[2]);
        found_from = true;
    }

    LedgerRow row{"daemon-arrived", commit, from, "unchecked(self-report at daemon start)",
                  fmt::format("no updater recorded this build; exe={}", own_executable())};
    if (auto r = deploy_ledger_append(*path, deploy_timestamp(now_ms()), deploy_actor(), row); !r)
        log_line(fmt::format("[tarnkit:ledger] could not record this build's arrival in {} ({}) — the fleet will not be "
                             "able to say when {} started running here",
                             path->string(), r.error().message, commit));
}

void deploy_arrival_record() { deploy_arrival_record_for(buildinfo::commit_short()); }

}  // namespace tarn::daemon
