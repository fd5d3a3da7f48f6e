#include "sandbox/guard/enginestate.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/ids/project.hpp"
#include "platform/files.hpp"
#include "sandbox/docker.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEquivalent = "(equivalent to host root)";

const Json* engine_member(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(std::string(key));
    return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> engine_path(const Json& j, std::string_view key) {
    const Json* m = engine_member(j, key);
    if (!m || !m->is_string()) return std::nullopt;
    std::string v = m->get<std::string>();
    if (!v.starts_with('/')) return std::nullopt;  // a relative or empty answer protects nothing
    return v;
}

// A program the engine runs as root: its folder is refused for a writable mount.
SandboxProtectedPath engine_program_folder(const fs::path& program, std::string_view who) {
    return {program.parent_path(),
            fmt::format("the folder of `{}`, which {} reports the engine runs (as root, for every container)",
                        program.string(), who),
            true};
}

// The pid of the process listening on the unix socket `path`; nothing when it does not answer.
std::optional<pid_t> socket_server_pid(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> pid;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) pid = cred.pid;
    }
    ::close(fd);
    return pid;
}

// The unix sockets the engine programs are pointed at.
std::vector<std::string> engine_sockets() {
    std::vector<std::string> out;
    auto add = [&out](std::optional<std::string> url) {
        if (!url) return;
        std::string_view u = trim(*url);
        if (u.starts_with("unix://")) out.emplace_back(u.substr(7));
    };
    if (const char* d = std::getenv("DOCKER_HOST"); d && !trim(d).empty()) add(std::string(d));
    else if (auto o = docker_host_override()) add(*o);
    else out.emplace_back("/var/run/docker.sock");
    if (const char* c = std::getenv("CONTAINER_HOST"); c && !trim(c).empty()) add(std::string(c));
    return out;
}

// The files an engine reads its configuration from when no process serves it (the podman program
// itself, and where it connects to): a change of one may change what it reports.
std::vector<fs::path> engine_config_files() {
    std::vector<fs::path> out{"/etc/containers/containers.conf", "/etc/containers/containers.conf.d",
                              "/etc/containers/storage.conf",    "/usr/share/containers/containers.conf",
                              "/usr/share/containers/storage.conf", "/etc/docker/daemon.json"};
    std::optional<fs::path> config;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = fs::path(x);
    else if (const char* h = std::getenv("HOME"); h && *h == '/') config = fs::path(h) / ".config";
    if (config) {
        out.push_back(*config / "containers" / "containers.conf");
        out.push_back(*config / "containers" / "containers.conf.d");
        out.push_back(*config / "containers" / "storage.conf");
        out.push_back(*config / "containers" / "podman-connections.json");
    }
    for (const char* var : {"CONTAINERS_CONF", "CONTAINERS_STORAGE_CONF"})
        if (const char* v = std::getenv(var); v && *v == '/') out.emplace_back(v);
    return out;
}

// What an object at `path` is now, as a word of an identity: absent, or its inode, change and
// modification times and size (a file replaced by a rename is a new inode).
std::string engine_file_mark(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return "-";
    return fmt::format("{}.{}.{}.{}.{}.{}", st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_size);
}

// How many contexts of the docker command line are looked at; more is not a real machine's.
constexpr size_t kDockerContextsMax = 64;

// What chooses the engine a command line talks to, whoever serves the default socket: the
// variables naming an endpoint or context, the docker configuration that names the current context
// and each context's endpoint. A `docker context use` or `update` is another engine.
std::string engine_client_marks() {
    std::string out;
    for (const char* var : {"DOCKER_HOST", "DOCKER_CONTEXT", "CONTAINER_HOST", "CONTAINER_CONNECTION"}) {
        const char* v = std::getenv(var);
        out += fmt::format("\n{}={}", var, v ? fnv1a64(v) : 0);
    }
    std::optional<fs::path> dir;
    if (const char* c = std::getenv("DOCKER_CONFIG"); c && *c == '/') dir = fs::path(c);
    else if (const char* h = std::getenv("HOME"); h && *h == '/') dir = fs::path(h) / ".docker";
    if (!dir) return out;
    const fs::path meta = *dir / "contexts" / "meta";
    for (const fs::path& file : {*dir / "config.json", meta})
        out += fmt::format("\n{} {}", file.string(), engine_file_mark(file));
    std::error_code ec;
    size_t seen = 0;
    for (fs::directory_iterator it(meta, ec), end; !ec && it != end && seen < kDockerContextsMax; it.increment(ec), ++seen)
        out += fmt::format("\n{} {}", (it->path() / "meta.json").string(), engine_file_mark(it->path() / "meta.json"));
    return out;
}

// The start time of a process (field 22 of /proc/<pid>/stat), so a pid reused by another process
// is not taken for the same one.
std::string engine_process_mark(pid_t pid) {
    auto stat = plat::read_untrusted_file(fs::path(fmt::format("/proc/{}/stat", pid)), 4096);
    if (!stat || !*stat) return "?";
    const std::string& text = **stat;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return "?";
    const std::vector<std::string> fields = split_whitespace(std::string_view(text).substr(close + 1));
    // Fields after the name start at the third (state); the start time is the twenty-second.
    return fields.size() > 19 ? fields[19] : "?";
}

// What the engine is on this host and what its own processes were started with: every socket's
// serving process (pid, start time and command line; the socket's own file), the podman program,
// and when a socket has no server, the configuration files.
struct EngineLook {
    std::string identity;
    std::vector<SandboxProtectedPath> processes;
    // Whether the identity names a podman program: podman is asked exactly then, so that answers
    // lacking podman's are never kept under an identity that names one (a podman gone by the time
    // it is asked does not answer, and the answers are not kept).
    bool podman = false;
};

EngineLook engine_look() {
    EngineLook look;
    bool served = true;
    for (const std::string& sock : engine_sockets()) {
        look.processes.push_back({sock, "the container engine's socket (equivalent to host root)"});
        look.identity += fmt::format("\nsocket {} {}", sock, engine_file_mark(sock));
        auto pid = socket_server_pid(sock);
        if (!pid) {
            served = false;
            continue;
        }
        auto cmdline = plat::read_untrusted_file(fs::path(fmt::format("/proc/{}/cmdline", *pid)), 256 * 1024);
        const std::string text = cmdline && *cmdline ? **cmdline : std::string();
        look.identity += fmt::format(" served by {} {} {}", *pid, engine_process_mark(*pid), fnv1a64(text));
        std::error_code ec;
        if (fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", *pid), ec); !ec && exe.is_absolute())
            look.processes.push_back({exe.parent_path(),
                                      fmt::format("the folder of `{}`, the engine serving {}", exe.string(), sock),
                                      true});
        for (auto& p : engine_cmdline_paths(text)) look.processes.push_back(std::move(p));
    }
    const char* path = std::getenv("PATH");
    std::optional<std::string> path_var;
    if (path) path_var = path;
    if (auto podman = plat::find_program("podman", path_var)) {
        look.identity += fmt::format("\npodman {} {}", podman->string(), engine_file_mark(*podman));
        look.podman = true;
        served = false;  // `podman info` runs the local program, which reads its files
    }
    look.identity += engine_client_marks();
    if (!served)
        for (const fs::path& file : engine_config_files())
            look.identity += fmt::format("\n{} {}", file.string(), engine_file_mark(file));
    return look;
}

// What the engine's `info` answers said, kept until the engine's identity changes.
struct EngineAnswers {
    std::vector<SandboxProtectedPath> paths;
    bool store_known = false;
    bool docker_answered = false;
};

// The answers with the identity and the `version` answer of the engine that gave them. A version
// that comes in after them (it is asked beside a start's first image check) is the same engine's
// while nothing else changed, and is taken into the record rather than asking again.
struct EngineRecord {
    std::string identity;
    std::optional<std::string> version;
    EngineAnswers answers;
};

using InfoChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Json>)>;
using AnswersChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, EngineAnswers)>;

// The question on its way to the engine, and the starts waiting for its answers: a start that
// finds the engine asked already (a start beside it, or its own question sent ahead with its image
// check) takes that answer rather than asking again.
struct EngineAsking {
    std::string identity;
    std::vector<std::shared_ptr<AnswersChannel>> waiting;
};

std::mutex g_answers_mu;
std::optional<EngineRecord> g_answers;
std::optional<EngineAsking> g_asking;

asio::awaitable<std::optional<Json>> engine_info(std::string program, std::vector<std::string> args) {
    auto run = co_await engine_output_within(std::move(program), std::move(args), kDockerTimeoutSecs);
    if (!run || !run->success) co_return std::nullopt;
    auto parsed = json_parse(run->out);
    if (!parsed) co_return std::nullopt;
    co_return std::move(*parsed);
}

// `info` asked on its own task, its answer sent by the task's completion however it ends (an
// exception is no answer): the question's lead, and every start waiting on it, never waits for
// an answer that cannot come.
void engine_info_spawn(const asio::any_io_executor& ex, std::shared_ptr<InfoChannel> to, std::string program,
                       std::vector<std::string> args) {
    auto done = [to](std::exception_ptr e, std::optional<Json> info) {
        if (e) info.reset();
        (void)to->try_send(boost::system::error_code{}, std::move(info));
    };
    asio::co_spawn(ex, engine_info(std::move(program), std::move(args)), std::move(done));
}

// Both engines' `info` (podman's when `podman_named`), asked side by side (each is a process start
// and a round trip to the engine), and whether every engine asked answered.
asio::awaitable<std::pair<EngineAnswers, bool>> engine_answers_ask(bool podman_named) {
    EngineAnswers answers;
    std::shared_ptr<InfoChannel> podman;
    if (podman_named) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        podman = std::make_shared<InfoChannel>(ex, 1);
        std::vector<std::string> podman_args{"info", "--format", "json"};
        engine_info_spawn(ex, podman, "podman", std::move(podman_args));
    }
    std::vector<std::string> docker_args{"info", "--format", "{{json .}}"};
    const std::optional<Json> docker_info = co_await engine_info("docker", std::move(docker_args));
    answers.docker_answered = docker_info.has_value();
    if (docker_info) answers.paths = engine_docker_info_paths(*docker_info);
    answers.store_known = !answers.paths.empty();
    bool podman_answered = true;
    if (podman) {
        auto [ec, info] = co_await podman->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec && info) {
            auto more = engine_podman_info_paths(*info);
            for (const auto& p : more) answers.store_known = answers.store_known || p.what.starts_with("podman's store");
            answers.paths.insert(answers.paths.end(), more.begin(), more.end());
        } else {
            podman_answered = false;
        }
    }
    const bool whole = answers.docker_answered && podman_answered;
    co_return std::pair{std::move(answers), whole};
}

// The lead of a question: when it ends, however it ends (a start's task destroyed at the daemon's
// stop too), the question is no longer on its way and those waiting for it get its answers, or
// none, on which they ask themselves.
class EngineLead {
public:
    explicit EngineLead(bool leading) : leading_(leading) {}
    EngineLead(const EngineLead&) = delete;
    EngineLead& operator=(const EngineLead&) = delete;
    ~EngineLead() { end(nullptr); }

    // Keeps whole answers of the engine `identity` names and hands `answers` to the waiting.
    void end(const EngineAnswers* answers, const std::string* identity = nullptr,
             const std::optional<std::string>* version = nullptr, bool whole = false) {
        std::vector<std::shared_ptr<AnswersChannel>> waiting;
        {
            std::lock_guard lock(g_answers_mu);
            // Only whole answers are kept: an engine that did not answer is asked again next time.
            if (answers && whole) g_answers = EngineRecord{*identity, *version, *answers};
            if (leading_ && g_asking) {
                waiting = std::move(g_asking->waiting);
                g_asking.reset();
            }
            leading_ = false;
        }
        for (auto& w : waiting) {
            if (answers) {
                (void)w->try_send(boost::system::error_code{}, *answers);
                continue;
            }
            // Told through the executor, never from here: a lead without answers is a task being
            // destroyed, at the runtime's end while the I/O context tears down the waiters' own
            // operations too. A handler posted then is dropped with the rest; one completed now would
            // complete an operation already gone.
            asio::post(w->get_executor(), [w] { (void)w->try_send(asio::error::operation_aborted, EngineAnswers{}); });
        }
    }

private:
    bool leading_;
};

asio::awaitable<void> engine_state_warmed() { (void)co_await sandbox_engine_state(); }

}  // namespace

std::vector<SandboxProtectedPath> engine_docker_info_paths(const Json& info) {
    std::vector<SandboxProtectedPath> out;
    if (auto root = engine_path(info, "DockerRootDir"))
        out.push_back({*root, fmt::format("the container engine's store, as `docker info` reports it {}", kEquivalent)});
    // The runtimes it runs as root for every container: by path, or by name on the PATH.
    if (const Json* runtimes = engine_member(info, "Runtimes"); runtimes && runtimes->is_object())
        for (const auto& [name, runtime] : runtimes->items()) {
            const Json* p = engine_member(runtime, "path");
            if (!p || !p->is_string() || p->get<std::string>().empty()) continue;
            std::optional<fs::path> program = fs::path(p->get<std::string>());
            if (!program->is_absolute()) program = plat::find_program(program->string(), plat::process_path());
            if (program) out.push_back(engine_program_folder(*program, "`docker info`"));
        }
    return out;
}

std::vector<SandboxProtectedPath> engine_podman_info_paths(const Json& info) {
    std::vector<SandboxProtectedPath> out;
    static const Json none;
    const Json* store = engine_member(info, "store");
    const Json& s = store ? *store : none;
    if (auto p = engine_path(s, "graphRoot"))
        out.push_back({*p, fmt::format("podman's store, as `podman info` reports it {}", kEquivalent)});
    if (auto p = engine_path(s, "runRoot"))
        out.push_back({*p, fmt::format("podman's run root, as `podman info` reports it {}", kEquivalent)});
    if (auto p = engine_path(s, "volumePath"))
        out.push_back({*p, "podman's volumes, as `podman info` reports them"});
    const Json* host = engine_member(info, "host");
    if (const Json* socket = host ? engine_member(*host, "remoteSocket") : nullptr)
        if (auto p = engine_path(*socket, "path"))
            out.push_back({*p, fmt::format("podman's API socket, as `podman info` reports it {}", kEquivalent)});
    // The programs it runs as root for every container.
    for (const auto& [key, member] : {std::pair{"ociRuntime", "path"}, {"conmon", "path"}, {"slirp4netns", "executable"}})
        if (const Json* runtime = host ? engine_member(*host, key) : nullptr)
            if (auto p = engine_path(*runtime, member)) out.push_back(engine_program_folder(*p, "`podman info`"));
    return out;
}

std::vector<SandboxProtectedPath> engine_cmdline_paths(std::string_view cmdline) {
    struct Flag {
        std::string_view name;
        std::string_view what;
    };
    static constexpr Flag kFlags[] = {
        {"--root", "the store the container engine was started with (equivalent to host root)"},
        {"--runroot", "the run root the container engine was started with (equivalent to host root)"},
        {"--network-config-dir", "the network configuration the container engine was started with"},
        {"--volumepath", "the volumes folder the container engine was started with"},
        {"--data-root", "the store the container engine was started with (equivalent to host root)"},
        {"--exec-root", "the run root the container engine was started with (equivalent to host root)"},
    };
    std::vector<std::string> words;
    for (auto& w : split(cmdline, '\0'))
        if (!w.empty()) words.push_back(std::move(w));
    std::vector<SandboxProtectedPath> out;
    for (size_t i = 0; i < words.size(); ++i) {
        for (const Flag& f : kFlags) {
            std::string value;
            if (words[i] == f.name && i + 1 < words.size()) value = words[i + 1];
            else if (words[i].starts_with(std::string(f.name) + "=")) value = words[i].substr(f.name.size() + 1);
            if (value.starts_with('/')) out.push_back({value, std::string(f.what)});
        }
    }
    return out;
}

asio::awaitable<EngineState> sandbox_engine_state() {
    const std::optional<std::string> version = docker_version_seen();
    EngineLook look = co_await run_blocking([] { return engine_look(); });
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::optional<EngineAnswers> answers;
    std::shared_ptr<AnswersChannel> joined;
    bool leading = false;
    {
        std::lock_guard lock(g_answers_mu);
        if (g_answers && g_answers->identity == look.identity &&
            (!g_answers->version || !version || *g_answers->version == *version)) {
            if (!g_answers->version) g_answers->version = version;
            answers = g_answers->answers;
        } else if (g_asking && g_asking->identity == look.identity) {
            joined = std::make_shared<AnswersChannel>(ex, 1);
            g_asking->waiting.push_back(joined);
        } else if (!g_asking) {
            g_asking = EngineAsking{look.identity, {}};
            leading = true;
        }
    }
    if (joined) {
        auto [ec, got] = co_await joined->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec) answers = std::move(got);
    }
    if (!answers) {
        EngineLead lead(leading);
        auto asked = co_await engine_answers_ask(look.podman);
        answers = std::move(asked.first);
        lead.end(&*answers, &look.identity, &version, asked.second);
    }
    EngineState state;
    state.paths = std::move(answers->paths);
    state.paths.insert(state.paths.end(), look.processes.begin(), look.processes.end());
    if (!answers->store_known)
        state.unknown_store = answers->docker_answered ? "`docker info` names no root directory"
                                                       : "`docker info` did not answer with its settings";
    co_return state;
}

void sandbox_engine_state_warm() {
    asio::co_spawn(runtime().io(), engine_state_warmed(), asio::detached);
}

std::optional<SandboxError> sandbox_engine_guard(const SandboxSpec& sandbox, const EngineState& engine) {
    if (sandbox.mounts.empty()) return std::nullopt;
    if (engine.unknown_store)
        return SandboxError{SandboxError::Kind::config,
                            fmt::format("the container engine does not say where it keeps its store ({}), so no "
                                        "mount can be judged against it; refusing the mounts rather than guessing",
                                        *engine.unknown_store),
                            {}, {}};
    for (const SandboxMount& m : sandbox.mounts)
        if (auto refused = sandbox_mount_guard(m.host, engine.paths, {m.ro, true, sandbox.user})) return refused;
    return std::nullopt;
}

}  // namespace tarn::hosting
