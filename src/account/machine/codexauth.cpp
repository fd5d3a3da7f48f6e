#include "account/machine/codexauth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/config.hpp"
#include "foundation/env/file.hpp"
#include "foundation/env/store.hpp"
#include "platform/files.hpp"
#include "session/codex/auth.hpp"

namespace tarn::account {

namespace {

constexpr std::string_view kCodexAuthHelp = R"TXT(tarn machine codex-auth — Configure how Codex subprocesses authenticate

Subcommands:
tarn machine codex-auth                    Show the provider a spawn would ACTUALLY use —
<tarnkit-home>/.env, this daemon's environment and
the LLM Access page, resolved together.
tarn machine codex-auth set <BASE> <KEY> [MODEL]
Use a custom OpenAI-compatible gateway (Responses API).
tarn machine codex-auth use-openai         Use OpenAI native auth (`codex login` / OPENAI_API_KEY).
tarn machine codex-auth use-chatgpt        Use ChatGPT OAuth (`codex login`).
tarn machine codex-auth clear              Clear the custom provider (fall back to native).

All mutations are persisted to <tarnkit-home>/.env. Run `tarn machine restart` afterwards to apply.
)TXT";

Result<void> codex_auth_print(std::string_view text) {
    if (auto shown = plat::write_standard_output(text); !shown)
        return fail(shown.error().context("could not write to standard output"));
    return {};
}

Result<void> codex_auth_status() {
    const auto dir = home_dir();
    const EnvStore store = envstore_load(dir);
    const auto p = session::codex_provider_pick(session::codex_env_resolve(dir, envstore_pairs(store, std::nullopt)));
    std::string out;
    if (p.base_url && p.api_key) {
        out += "Codex auth: custom OpenAI-compatible provider\n";
        out += fmt::format("  base url : {}\n", *p.base_url);
        out += fmt::format("  api key  : {}\n", session::codex_key_mask(*p.api_key));
    } else {
        out += "Codex auth: native (~/.codex/auth.json)\n";
        out += "  (Codex uses OpenAI API key / ChatGPT OAuth from `codex login`.)\n";
    }
    if (p.model)
        out += fmt::format("  model    : {}\n", *p.model);
    else
        out += "  model    : NOT PINNED — codex will ask for its own default, which a gateway that serves only certain "
               "models will refuse. Set OPENAI_MODEL (LLM Access page) or `codex-auth set <base> <key> <model>`.\n";
    out += "\nResolved exactly as a spawn resolves it: <tarnkit-home>/.env, then this daemon's own environment, then the "
           "LLM Access page (env.json), last wins.\n";
    out += "⚠ A session pinned to a backend ACCOUNT gets that account's base url and key instead — only the model above "
           "still applies to it.\n";
    return codex_auth_print(out);
}

Result<void> codex_auth_clear(std::string_view said) {
    std::vector<DotenvEntry> entries;
    for (std::string_view n : {"TARNKIT_CODEX_API_BASE", "TARNKIT_CODEX_API_KEY", "TARNKIT_CODEX_MODEL"})
        entries.emplace_back(std::string(n), std::nullopt);
    if (auto done = dotenv_set_entries(entries); !done) return done;
    return codex_auth_print(fmt::format("{} Run \"tarn machine restart\" to apply.\n", said));
}

}  // namespace

Result<void> codex_auth_command(const std::vector<std::string>& args) {
    const bool help = std::ranges::any_of(args, [](const std::string& a) { return a == "--help" || a == "-h"; });
    const std::string sub = args.empty() ? "status" : to_lower_ascii(args.front());
    if (help || sub == "help") return codex_auth_print(kCodexAuthHelp);
    if (sub == "status" || sub == "show") return codex_auth_status();
    if (sub == "set") {
        if (args.size() < 3) return fail("Usage: tarn machine codex-auth set <base-url> <api-key> [model]");
        const std::string base(trim(args[1]));
        const std::string key(trim(args[2]));
        std::optional<std::string> model;
        if (args.size() > 3 && !trim(args[3]).empty()) model = std::string(trim(args[3]));
        if (base.empty() || key.empty()) return fail("Usage: tarn machine codex-auth set <base-url> <api-key> [model]");
        if (auto done = dotenv_set_entries({{"TARNKIT_CODEX_API_BASE", base},
                                            {"TARNKIT_CODEX_API_KEY", key},
                                            {"TARNKIT_CODEX_MODEL", model}});
            !done)
            return done;
        return codex_auth_print(
            fmt::format("Codex auth set to custom provider ({}). Run \"tarn machine restart\" to apply.\n", base));
    }
    if (sub == "use-openai") return codex_auth_clear("Codex auth set to OpenAI native (OPENAI_API_KEY / `codex login`).");
    if (sub == "use-chatgpt") return codex_auth_clear("Codex auth set to ChatGPT OAuth (`codex login`).");
    if (sub == "clear") return codex_auth_clear("Codex custom provider cleared (native ~/.codex).");
    return failf("Unknown subcommand: tarn machine codex-auth {}\nAvailable: status, set <BASE> <KEY> [MODEL], "
                 "use-openai, use-chatgpt, clear",
                 args.front());
}

}  // namespace tarn::account
