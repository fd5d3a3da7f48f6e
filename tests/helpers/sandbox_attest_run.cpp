// `sandbox-attest-run [--env NAME=VALUE | --unset NAME | --identity ID]... <sandbox json> <session id> MODE`: a
// sandboxed session's container as the start makes it, without staging a whole session.
// The scratch home and `$TARN_HOME/sandboxes/<id>/workspace` are prepared first; ID is the
// identity of the sidecar a `proxy` session's relay forwards to.
//   attest [SECONDS]   runs the line detached with `sleep SECONDS` (20) as the agent, attests it,
//                      prints the record (one JSON line) or "refused: <message>" (exit 3), and
//                      removes the container.
//   attest-only        attests a container of that name without starting one.
//   run PROGRAM ARG... runs the line in the foreground, streams passed, and exits as it did.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "sandbox/run/attest.hpp"
#include "sandbox/docker.hpp"
#include "sandbox/run/runline.hpp"

extern char** environ;

namespace {

int attest_run_usage() {
    std::fprintf(stderr, "usage: sandbox-attest-run [--env NAME=VALUE | --unset NAME | --identity ID]... <sandbox json> "
                         "<session id> "
                         "(attest [SECONDS] | attest-only | run PROGRAM ARG...)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarn::hosting;
    std::vector<std::string> a(argv + 1, argv + argc);
    SandboxEnv env;
    std::string identity;  // of the sidecar the session's relay forwards to
    size_t i = 0;
    for (; i + 1 < a.size() && (a[i] == "--env" || a[i] == "--unset" || a[i] == "--identity"); i += 2) {
        if (a[i] == "--identity") {
            identity = a[i + 1];
            continue;
        }
        if (a[i] == "--unset") {
            env[a[i + 1]] = std::nullopt;
            ::unsetenv(a[i + 1].c_str());
            continue;
        }
        const auto eq = a[i + 1].find('=');
        if (eq == std::string::npos) return attest_run_usage();
        env[a[i + 1].substr(0, eq)] = a[i + 1].substr(eq + 1);
        ::setenv(a[i + 1].substr(0, eq).c_str(), a[i + 1].substr(eq + 1).c_str(), 1);
    }
    if (a.size() < i + 3) return attest_run_usage();
    auto parsed = tarn::json_parse(a[i]);
    if (!parsed) return attest_run_usage();
    auto parsed_sandbox = sandbox_spec_parse(*parsed);
    if (!std::holds_alternative<SandboxSpec>(parsed_sandbox)) {
        if (auto* e = std::get_if<SandboxError>(&parsed_sandbox)) std::fprintf(stdout, "sandbox: %s\n", sandbox_error_text(*e).c_str());
        return 1;
    }
    const SandboxSpec sandbox = std::get<SandboxSpec>(parsed_sandbox);
    const std::string id = a[i + 1];
    const std::string mode = a[i + 2];
    const std::string name = std::string(kSandboxContainerPrefix) + id;

    auto home = sandbox_home_prepare(id);
    if (!home) {
        std::fprintf(stdout, "home: %s\n", home.error().message.c_str());
        return 1;
    }
    const std::filesystem::path workspace = home->parent_path() / "workspace";
    std::filesystem::create_directories(workspace);

    if (mode == "run") {
        if (a.size() < i + 4) return attest_run_usage();
        const std::vector<std::string> agent_args(a.begin() + long(i) + 4, a.end());
        auto args = sandbox_run_args(name, sandbox, workspace, *home, env, a[i + 3], agent_args);
        args.insert(args.begin(), "docker");
        std::vector<char*> cargv;
        for (auto& s : args) cargv.push_back(s.data());
        cargv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "docker", nullptr, nullptr, cargv.data(), environ) != 0) return 127;
        int status = 0;
        if (::waitpid(pid, &status, 0) < 0) return 127;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (mode != "attest" && mode != "attest-only") return attest_run_usage();
    const std::string seconds = a.size() > i + 3 ? a[i + 3] : "20";

    auto rt = std::make_unique<tarn::Runtime>();
    tarn::set_runtime(rt.get());
    std::vector<std::string> sleep_args{seconds};
    auto args = sandbox_run_args(name, sandbox, workspace, *home, env, "sleep", sleep_args);
    args.insert(args.begin() + 1, "-d");
    int code = 0;
    tarn::Result<tarn::session::DockerOutput> started = tarn::session::DockerOutput{"", "", true};
    if (mode == "attest") started = rt->block_on(docker_output_within(std::move(args), 60));
    if (!started || !started->success) {
        const std::string why = started ? command_failure_detail(started->err) : started.error().message;
        std::fprintf(stdout, "run failed: %s\n", why.c_str());
        code = 1;
    } else {
        auto record = rt->block_on(sandbox_attest_container(sandbox, name, workspace, *home, identity));
        if (record) {
            std::fprintf(stdout, "%s\n", record->dump().c_str());
        } else {
            std::fprintf(stdout, "refused: %s\n", record.error().message.c_str());
            code = 3;
        }
    }
    std::fflush(stdout);
    std::vector<std::string> rm_args{"rm", "-f", name};
    (void)rt->block_on(docker_output(std::move(rm_args)));
    rt->shutdown();
    return code;
}
