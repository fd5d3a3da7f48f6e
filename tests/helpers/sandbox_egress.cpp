// `sandbox-egress [--env NAME=VALUE]... [--allow-private] [--no-pull] [--session ID]`: the egress
// set-up a sandboxed session start runs for a `proxy` network, for the agent environment given:
// the upstream from ANTHROPIC_BASE_URL, the credential from the token and key variables, the relay
// that of session ID ("s1" when not given); `--no-pull` as for an outsider's session. Prints the
// proxy address (exit 0) or "refused: <message>" (exit 3). `sandbox-egress --remove ID` removes
// that session's relay as its container's removal does, and prints what it could not remove.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "sandbox/egress/egress.hpp"

int main(int argc, char** argv) {
    using namespace tarn::hosting;
    std::vector<std::string> a(argv + 1, argv + argc);
    SandboxEnv env;
    bool allow_private = false;
    bool may_pull = true;
    std::string session = "s1";
    std::optional<std::string> remove;
    for (size_t i = 0; i < a.size(); ++i) {
        if ((a[i] == "--session" || a[i] == "--remove") && i + 1 < a.size()) {
            (a[i] == "--session" ? session : remove.emplace()) = a[i + 1];
            ++i;
        } else if (a[i] == "--allow-private") {
            allow_private = true;
        } else if (a[i] == "--no-pull") {
            may_pull = false;
        } else if (a[i] == "--env" && i + 1 < a.size()) {
            const auto eq = a[i + 1].find('=');
            if (eq == std::string::npos) break;
            env[a[i + 1].substr(0, eq)] = a[i + 1].substr(eq + 1);
            ++i;
        } else {
            std::fprintf(stderr, "usage: sandbox-egress [--env NAME=VALUE]... [--allow-private] [--no-pull] [--session ID] | "
                                 "--remove ID\n");
            return 2;
        }
    }
    auto base_it = env.find("ANTHROPIC_BASE_URL");
    const std::optional<std::string> base = base_it == env.end() ? std::nullopt : base_it->second;
    std::string upstream = sandbox_model_upstream(base);
    std::optional<ModelCredential> credential = sandbox_model_credential(env);

    auto rt = std::make_unique<tarn::Runtime>();
    tarn::set_runtime(rt.get());
    if (remove) {
        const std::string left = rt->block_on(sandbox_session_route_remove(*remove));
        std::printf("%s\n", left.c_str());
        std::fflush(stdout);
        rt->shutdown();
        return left.empty() ? 0 : 3;
    }
    auto outcome = rt->block_on(
        ensure_sandbox_egress(std::move(upstream), std::move(credential), allow_private, std::move(session), may_pull));
    int code = 0;
    if (outcome) {
        std::printf("%s\n", outcome->c_str());
    } else {
        std::printf("refused: %s\n", sandbox_error_text(outcome.error()).c_str());
        code = 3;
    }
    std::fflush(stdout);
    rt->shutdown();
    return code;
}
