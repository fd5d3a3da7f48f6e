// The `tarn provider` verbs that change machines hosted here: restart or upgrade their daemons onto
// the installed helper's build (and prove which build answered), suspend and resume a tenancy,
// place a credential minted in the tenant's own workspace (relogin), and end a tenancy, keeping or
// destroying its account. Every disruptive verb has a dry run; destroying is one unless `--yes`.
//
// The verbs act through the tenant backend and record a tenancy change in the tenants file only
// after the backend action it records succeeded. Each acts on a row in one turn (`tenant_turn`):
// the row read under its lock, the backend acted on and the row written before the lock is let go,
// since the daemon's host service and supervisor act on the same rows. Blocking (helper programs, the
// wait for a restarted daemon): callers on the event loop run them on the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/args.hpp"
#include "base/result.hpp"
#include "hosting/provider/report.hpp"
#include "hosting/helper/tenanthomes.hpp"
#include "hosting/tenants/file.hpp"
#include "hosting/tenants/view.hpp"

namespace tarn::hosting {

// What the verbs act on and how they talk: the state directory and backend of this host, the
// stored credential's server (where a placed credential points), the installed helper whose build
// an upgrade moves onto, the pause between asks of a restarted daemon, and where text goes.
struct TenantActionEnv {
    std::filesystem::path state_dir;
    std::shared_ptr<TenantHomes> homes;
    std::string server;
    std::filesystem::path helper_program;
    std::chrono::milliseconds daemon_pause{2000};
    std::function<void(std::string_view)> say;
    // All of standard input, for `--token-file -`.
    std::function<Result<std::string>()> read_stdin;
};

// The environment of the command line: the context's state directory, backend and server, the
// installed helper at its fixed path, standard output and standard input.
TenantActionEnv tenant_action_env(const ProviderHostContext& ctx);

// The one row of `workspace` (only those enrolled by `user`, when given), or the refusal: none, or
// several with one `--user` line each to say whose.
Result<Tenant> provider_find_tenant(const std::filesystem::path& state_dir, std::string_view workspace,
                                    const std::optional<std::string>& user);

// The reason nothing is done (`--dry-run`; or an irreversible action without `--yes`), or nothing
// when the action goes ahead.
std::optional<std::string> dry_run_gate(bool irreversible, bool dry_run, bool yes);

// The tenants file's row of the same workspace and account, read afresh; nothing when it vanished.
// A file that is there but cannot be read is an error.
Result<std::optional<Tenant>> reread_tenant_row(const std::filesystem::path& state_dir, const TenantLiveRow& row);

// Asks the daemon of `home` up to `attempts` times, pausing after each ask that got no answer; the
// first reply, or the last reason there was none. With `past_connecting`, a reply whose link is
// still connecting is asked again too (the last reply stands when the asks run out).
MeshProbe wait_for_tenant_daemon(TenantHomes& homes, const TenantHome& home, std::chrono::milliseconds pause,
                                 int attempts = 30, bool past_connecting = false);

// The first 12 characters of a commit: the form commits are printed in.
std::string commit_prefix(std::string_view commit);

// The build a `--version` output names: the word after "version:" and, as the commit, the text
// between the first "(" and the next ")", trimmed, which must be at least 7 hexadecimal digits.
struct HelperBuild {
    std::string version;
    std::string commit;
};
std::optional<HelperBuild> helper_build_parse(std::string_view version_output);

// `tenant restart|upgrade <selector>|--all`: `rows` are every live row of this host.
Result<void> tenant_restart_or_upgrade(const TenantActionEnv& env, std::string_view verb,
                                       const std::vector<TenantLiveRow>& rows, const ParsedWords& parsed);

// Suspends (stop) or resumes (start) the tenancy of `workspace`, picked among several by `user`.
// `verb` is "suspend" or "resume".
Result<void> tenant_unit_start_stop(const TenantActionEnv& env, std::string_view verb, std::string_view workspace,
                                    const std::optional<std::string>& user, bool dry_run);

// `tenant relogin <selector> [--token-file <path>|-]`.
Result<void> tenant_relogin(const TenantActionEnv& env, const std::vector<TenantLiveRow>& rows,
                            const ParsedWords& parsed);

// `tenant remove <selector> [--destroy] [--yes] [--dry-run]`.
Result<void> tenant_remove(const TenantActionEnv& env, const std::vector<TenantLiveRow>& rows,
                           const ParsedWords& parsed);

// `provider suspend|resume <workspace> [--user <mesh user>] [--dry-run]` (the first positional is the verb).
Result<void> provider_suspend_resume(const TenantActionEnv& env, const ParsedWords& parsed);

// `provider remove <workspace> [--user <mesh user>] [--destroy] [--yes] [--dry-run]`.
Result<void> provider_remove(const TenantActionEnv& env, const ParsedWords& parsed);

// Whether `verb` is one of the tenant action verbs (`tenant restart …`, `tenant stop …`).
bool is_tenant_action_verb(std::string_view verb);
// Runs one of them: the second positional is the verb.
Result<void> tenant_action(const TenantActionEnv& env, const std::vector<TenantLiveRow>& rows,
                           const ParsedWords& parsed);

}  // namespace tarn::hosting
