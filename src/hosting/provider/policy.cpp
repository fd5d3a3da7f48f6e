#include "hosting/provider/policy.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/debugfmt.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "hosting/config.hpp"
#include "hosting/helper/homes.hpp"
#include "hosting/helper/verbs.hpp"
#include "hosting/provider/report.hpp"
#include "hosting/provider/tenants.hpp"
#include "hosting/tenants/file.hpp"
#include "platform/files.hpp"
#include "skills/harness/harness.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The decision log grows by a few records per enrollment; far below this for any real host.
constexpr size_t kPolicyLogMaxBytes = 64u << 20;
constexpr uint64_t kPolicyLogDefaultCount = 20;
constexpr uint64_t kPolicyIdleMinimumMinutes = 5;

// The words after the verb.
std::vector<std::string> policy_words(const ParsedWords& parsed) {
    if (parsed.positionals.size() <= 1) return {};
    return {parsed.positionals.begin() + 1, parsed.positionals.end()};
}

bool policy_has(const ParsedWords& parsed, std::string_view name) {
    return args_has_flag(std::span<const FlagPair>(parsed.flags), name);
}

Result<void> policy_change(const HostConfigChange& change) { return host_config_update(home_dir(), change); }

std::string policy_join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + terminal_safe(i);
    return out;
}

// ---- containers ----

enum class PolicyAccess : uint8_t { Show, Grant, Revoke };

PolicyAccess policy_access_action(const ParsedWords& parsed) {
    if (policy_has(parsed, "grant")) return PolicyAccess::Grant;
    if (policy_has(parsed, "none") || policy_has(parsed, "revoke")) return PolicyAccess::Revoke;
    const auto words = policy_words(parsed);
    if (words.empty()) return PolicyAccess::Show;
    const std::string& w = words.front();
    if (w == "--grant" || w == "grant") return PolicyAccess::Grant;
    if (w == "--none" || w == "none" || w == "revoke") return PolicyAccess::Revoke;
    return PolicyAccess::Show;
}

std::string policy_grant_tail(const ContainerAccessFacts& facts) {
    std::string out =
        "\nRecorded: machines hosted here MAY run containers.\n(⚠ root-equivalent on this computer)\n"
        "  A tenant that can reach the container socket can mount this computer's\n"
        "  whole filesystem. On a shared host that is this grant to every member of\n"
        "  the organization it is shared with.\n\n";
    std::vector<std::string> cannot;
    for (const auto& a : facts.accounts)
        if (!a.reaches_runtime) cannot.push_back(a.account);
    if (cannot.empty()) return out + "Nothing left to do — every machine hosted here already reaches the runtime.\n";
    if (!facts.group)
        return out + "This computer has no container socket we can name a group for, so there is\n"
                     "no command to print. `tarn provider doctor` says what it could and could not see.\n";
    out += "Run these as root — this daemon is not root, and will not become it:\n";
    for (const auto& account : cannot)
        out += fmt::format("  sudo usermod -aG {} {}\n", terminal_safe(*facts.group), terminal_safe(account));
    out += "\nThen restart those machines so their daemons pick up the new group:\n"
           "  tarn provider suspend <workspace> && tarn provider resume <workspace>\n\n"
           "Check it took:  tarn provider doctor\n";
    return out;
}

std::string policy_revoke_tail(const ContainerAccessFacts& facts) {
    std::string out = "Recorded: machines hosted here may NOT run containers.\n";
    std::vector<std::string> still;
    for (const auto& a : facts.accounts)
        if (a.reaches_runtime) still.push_back(a.account);
    if (still.empty()) return out + "No machine hosted here reaches the container socket.\n";
    if (!facts.group) return out;
    const std::string group = terminal_safe(*facts.group);
    out += fmt::format("⚠ This does NOT take access away. These accounts are still in `{}`:\n", group);
    for (const auto& account : still) out += fmt::format("  sudo gpasswd -d {} {}\n", terminal_safe(account), group);
    return out + "Until you run those, the grant is still in force and `doctor` will keep saying so.\n";
}

// ---- egress ----

const std::vector<std::string> kPolicyAgents = {"claude", "codex", "pi"};

bool policy_refuses_every_agent(mesh::EgressPolicy mode) {
    const auto decisions = egress_decisions_for(mode, kPolicyAgents);
    return std::ranges::all_of(decisions,
                               [](const auto& d) { return d.kind == mesh::EgressDecision::Kind::Refused; });
}

Result<void> policy_egress_show() {
    const fs::path state = home_dir();
    const HostConfigRecord record = host_config_record(state);
    std::string out;
    if (auto line = config_status_line(record.status)) out += fmt::format("config:  {}\n\n", terminal_safe(*line));
    const HostEgress egress = host_egress_policy(state);
    if (egress.warning) out += terminal_safe(*egress.warning) + "\n\n";
    out += fmt::format("Model egress: {}\n", mesh::egress_policy_word(egress.mode));
    if (egress.mode != record.config.egress && !egress.warning)
        out += fmt::format("  (stored: {})\n", mesh::egress_policy_word(record.config.egress));
    out += "Agents this host would offer under this policy:\n";
    for (const auto& d : egress_decisions_for(egress.mode, kPolicyAgents))
        out += fmt::format("  {}\n", mesh::egress_decision_line(d));
    plat::print_out(out);
    return {};
}

// One tenant's outcome of a re-apply, as its line says it.
struct PolicyReapplied {
    std::string workspace;
    std::string account;
    std::optional<std::string> error;  // could not apply
    bool no_selection = false;
    HarnessReapply change;
    // Removed agents the selection still lists after the rewrite: a backend may keep the list the
    // tenant reads somewhere its rewrite does not reach.
    std::vector<std::string> still_selected;
};

// The agents a tenant was created with. A helper-backed tenant's state directory is its account's
// alone, so the helper's status reply carries its selection; a home this host can enter is read.
Result<std::vector<std::string>> policy_selection(TenantHomes& homes, const TenantHome& home) {
    if (dynamic_cast<HelperHomes*>(&homes) == nullptr) return skills::harness_selection_read(home.state_dir);
    auto status = homes.daemon_status(home);
    if (!status) return fail(status.error());
    return status->harnesses.value_or(std::vector<std::string>{});
}

PolicyReapplied policy_reapply_one(TenantHomes& homes, const fs::path& state, const Tenant& row,
                                   mesh::EgressPolicy mode, uint64_t at_ms) {
    PolicyReapplied r{row.workspace, row.os_user, std::nullopt, false, {}};
    auto home = tenant_helper_call(homes, row);
    if (!home) {
        r.error = home.error().message;
        return r;
    }
    if (!*home) {
        r.error = "the OS account is no longer on this computer";
        return r;
    }
    auto selected = policy_selection(homes, **home);
    if (!selected) {
        r.error = selected.error().message;
        return r;
    }
    if (selected->empty()) {
        r.no_selection = true;
        return r;
    }
    const auto decisions = egress_decisions_for(mode, *selected);
    for (const auto& d : decisions)
        if (auto logged = mesh::egress_record(state, mode, d, at_ms); !logged)
            plat::print_err(fmt::format("[host] {}\n", logged.error().message));
    r.change = harness_reapply(mode, *selected, decisions);
    if (r.change.removed.empty()) return r;
    if (auto written = homes.write_harnesses(**home, r.change.kept); !written) {
        r.error = fmt::format("could not rewrite its harness selection: {}", written.error().message);
        return r;
    }
    auto after = policy_selection(homes, **home);
    if (!after) {
        r.error = fmt::format("could not read its harness selection back after the rewrite: {}", after.error().message);
        return r;
    }
    for (const auto& id : r.change.removed)
        if (std::ranges::find(*after, id) != after->end()) r.still_selected.push_back(id);
    return r;
}

std::string policy_reapplied_line(const PolicyReapplied& r) {
    const std::string who = fmt::format("  {} ({}): ", terminal_safe(r.workspace), terminal_safe(r.account));
    if (r.error) return who + fmt::format("COULD NOT APPLY — {}", terminal_safe(*r.error));
    if (r.no_selection)
        return who + "records no harness selection — created before this existed, so nothing was changed and its "
                     "installed agents are UNKNOWN to this host";
    if (!r.still_selected.empty()) {
        std::vector<std::string> gone;
        for (const auto& id : r.change.removed)
            if (std::ranges::find(r.still_selected, id) == r.still_selected.end()) gone.push_back(id);
        return who + fmt::format("{}could NOT remove {} — its selection still lists them after the rewrite, so they "
                                 "may still run there; `tarn provider suspend {}` stops it",
                                 gone.empty() ? std::string() : fmt::format("removed {}, but ", policy_join(gone)),
                                 policy_join(r.still_selected), terminal_safe(shell_word(r.workspace)));
    }
    if (!r.change.removed.empty())
        return who + fmt::format("removed {} — leaves {}", policy_join(r.change.removed),
                                 r.change.kept.empty() ? std::string("NO agent") : policy_join(r.change.kept));
    return who + fmt::format("unchanged ({})", policy_join(r.change.kept));
}

asio::awaitable<Result<void>> policy_egress_set(std::vector<std::string> words) {
    if (words.size() < 2) co_return fail("usage: tarn provider egress set <open|gated|local-only>");
    const auto mode = egress_mode_from_word(words[1]);
    if (!mode)
        co_return failf("unknown egress mode '{}' — expected one of open, gated, local-only. Treating this host as "
                        "'local-only' until it is corrected: an unreadable policy must not resolve to the permissive "
                        "one.",
                        terminal_safe(words[1]));
    const mesh::EgressPolicy policy = *mode;
    HostConfigChange change = [policy](HostConfig& c) -> Result<void> {
        c.egress = policy;
        return {};
    };
    if (auto saved = policy_change(change); !saved) co_return saved;
    std::string out = fmt::format("Model egress: {}\n", mesh::egress_policy_word(policy));
    if (policy != mesh::EgressPolicy::Open && policy_refuses_every_agent(policy))
        out += "\n⚠ This policy refuses EVERY agent, and nothing on this computer can change that:\n"
               "a host configures no model gateway (#0263 — a host provides machines, and\n"
               "inference comes from an organization). Use `open` unless you mean to stop agents.\n";
    plat::print_out(out);

    auto ctx = provider_host_context();
    if (!ctx) {
        plat::print_out(
            fmt::format("\nSaved, but could not re-apply to existing machines: {}\n", ctx.error().message));
        co_return Result<void>{};
    }
    // Each tenant is reached through its backend, which runs programs: off the loop.
    std::shared_ptr<TenantHomes> homes = ctx->homes;
    const fs::path state = ctx->state_dir;
    auto reapply = [homes, state, policy] {
        std::vector<PolicyReapplied> done;
        const uint64_t at = now_ms();
        for (const auto& row : load_tenants(state))
            if (row.state != TenantState::Removed) done.push_back(policy_reapply_one(*homes, state, row, policy, at));
        return done;
    };
    const std::vector<PolicyReapplied> done = co_await run_blocking(std::move(reapply));
    if (done.empty()) {
        plat::print_out("\nNo machines are hosted here yet, so there was nothing to re-apply to.\n");
        co_return Result<void>{};
    }
    out = fmt::format("\nRe-applied to {} machine(s) already here:\n", done.size());
    size_t unselected = 0;
    for (const auto& r : done) {
        out += policy_reapplied_line(r) + "\n";
        if (r.no_selection) ++unselected;
    }
    if (policy != mesh::EgressPolicy::Open)
        out += "\nHarness selections are updated in place. The GATEWAY itself cannot be retrofitted:\n"
               "a tenant's .env is written with its machine token, and this host does not keep one\n"
               "(the token is minted by the tenant's own session — docs/MULTI-USER-HOST.md D2).\n"
               "Those machines need a re-enrollment to be pointed at the gateway.\n";
    if (unselected > 0)
        out += fmt::format("\n{} machine(s) record no harness selection and were NOT changed — this host\n"
                           "cannot tell what is installed on them.\n",
                           unselected);
    plat::print_out(out);
    co_return Result<void>{};
}

// The count of `egress log`: `--n` as the family's parser reads it, or `-n`, which it leaves among
// the positionals, as the help page spells it.
uint64_t policy_log_count(const ParsedWords& parsed, const std::vector<std::string>& words) {
    std::optional<std::string> text = args_value_of(std::span<const FlagPair>(parsed.flags), "n");
    for (size_t i = 1; !text && i < words.size(); ++i) {
        if (words[i] == "-n" && i + 1 < words.size()) text = words[i + 1];
        else if (words[i].starts_with("-n=")) text = words[i].substr(3);
    }
    if (!text) return kPolicyLogDefaultCount;
    return parse_u64_decimal(*text).value_or(kPolicyLogDefaultCount);
}

Result<void> policy_egress_log(const ParsedWords& parsed, const std::vector<std::string>& words) {
    const fs::path path = home_dir() / "egress-decisions.jsonl";
    std::optional<std::string> text;
    if (auto read = plat::read_untrusted_file(path, kPolicyLogMaxBytes); read && *read) text = std::move(**read);
    plat::print_out(egress_log_page(text, policy_log_count(parsed, words), path.string()));
    return {};
}

// A text member of a log record, escaped; nothing when absent, of another type, or the record is
// not an object.
std::optional<std::string> policy_record_text(const Json& record, std::string_view name) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(name);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return terminal_safe(it->get<std::string>());
}

}  // namespace

// ---- Building blocks --------------------------------------------------------------------------

std::optional<mesh::EgressPolicy> egress_mode_from_word(std::string_view word) {
    std::string w = to_lower_ascii(trim(word));
    std::ranges::replace(w, '_', '-');
    if (w == "open") return mesh::EgressPolicy::Open;
    if (w == "gated") return mesh::EgressPolicy::Gated;
    if (w == "local-only" || w == "local") return mesh::EgressPolicy::LocalOnly;
    return std::nullopt;
}

std::string egress_log_page(const std::optional<std::string>& text, uint64_t count, std::string_view path) {
    std::vector<Json> records;
    if (text)
        for (const std::string& raw : split(*text, '\n')) {
            const std::string_view line = trim(raw);
            if (line.empty()) continue;
            if (auto value = json_parse(line)) records.push_back(std::move(*value));
        }
    if (records.empty())
        return fmt::format("No egress decisions recorded yet ({}). One is written on every enrollment and on every "
                           "`tarn provider egress set`.\n",
                           path);
    const uint64_t shown = std::min<uint64_t>(count, records.size());
    std::string out = fmt::format("{} decision(s) recorded; showing the last {}:\n", records.size(), shown);
    for (size_t i = records.size() - shown; i < records.size(); ++i) {
        const Json& r = records[i];
        uint64_t at = 0;
        if (r.is_object())
            if (auto it = r.find("at"); it != r.end() && it->is_number_unsigned()) at = it->get<uint64_t>();
        out += fmt::format("  {}  {:8} {:8} {}\n", at, policy_record_text(r, "policy").value_or("?"),
                           policy_record_text(r, "outcome").value_or("?"),
                           policy_record_text(r, "detail").value_or(""));
    }
    return out;
}

std::string invite_fragment(std::string_view server, std::string_view workspace, std::string_view machine_id,
                            const std::optional<std::string>& label) {
    Json payload = Json::object();
    payload["u"] = std::string(server);
    payload["w"] = std::string(workspace);
    payload["h"] = std::string(machine_id);
    payload["l"] = label ? Json(*label) : Json(nullptr);
    const std::string compact = payload.dump();
    return base64url_nopad(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(compact.data()), compact.size()));
}

HarnessReapply harness_reapply(mesh::EgressPolicy mode, const std::vector<std::string>& selected,
                               const std::vector<mesh::EgressDecision>& decisions) {
    HarnessReapply r;
    for (size_t i = 0; i < selected.size(); ++i) {
        const bool allowed = i < decisions.size() && decisions[i].kind == mesh::EgressDecision::Kind::Allowed;
        (mode == mesh::EgressPolicy::Open || allowed ? r.kept : r.removed).push_back(selected[i]);
    }
    return r;
}

// ---- The verbs --------------------------------------------------------------------------------

Result<void> provider_org(const ParsedWords& parsed) {
    const auto words = policy_words(parsed);
    const std::string word = words.empty() ? std::string() : words.front();
    if (policy_has(parsed, "none")) {
        HostConfigChange change = [](HostConfig& c) -> Result<void> {
            c.org.reset();
            return {};
        };
        if (auto saved = policy_change(change); !saved) return saved;
        plat::print_out("No longer shared. Existing machines on this computer keep running;\n"
                        "nobody new can create one. Remove one with `tarn provider remove <workspace>`.\n");
        return {};
    }
    if (word.empty()) {
        const HostConfig config = load_host_config(home_dir());
        if (auto org = host_org(config))
            plat::print_out(fmt::format("Shared with the {} organization — its members may create machines here.\n"
                                        "Stop sharing:  tarn provider org --none\n",
                                        terminal_safe(*org)));
        else
            plat::print_out("Not shared. This computer is yours alone; nobody else may create a machine here.\n"
                            "Share it:      tarn provider org <org-slug>\n");
        return {};
    }
    const std::optional<std::string> slug = normalize_org_slug(word);
    if (!slug) return failf("`tarn {} org` needs an organization slug, or `--none` to stop sharing", "provider");
    HostConfigChange change = [slug](HostConfig& c) -> Result<void> {
        c.org = slug;
        return {};
    };
    if (auto saved = policy_change(change); !saved) return saved;
    plat::print_out(fmt::format("Shared with the {} organization.\n"
                                "Members of that organization — as the mesh attests them, not as this box records "
                                "them —\nmay now create their own machine here. Nobody else may.\n",
                                terminal_safe(*slug)));
    return {};
}

Result<void> provider_map(const ParsedWords& parsed) {
    const auto words = policy_words(parsed);
    if (words.empty()) {
        const HostConfig config = load_host_config(home_dir());
        if (config.mappings.empty()) {
            plat::print_out("No mappings. Bind a Vexil user to an existing account:\n"
                            "  tarn provider map <vexil-user-id> <existing-unix-account>\n");
            return {};
        }
        std::string out = fmt::format("{:40} OS ACCOUNT\n", "VEXIL USER");
        for (const auto& [user, account] : config.mappings)
            out += fmt::format("{:40} {}\n", terminal_safe(user), terminal_safe(account));
        plat::print_out(out);
        return {};
    }
    const std::string user = words[0];
    if (words.size() == 1) {
        HostConfigChange change = [user](HostConfig& c) -> Result<void> {
            c.mappings.erase(user);
            return {};
        };
        if (auto saved = policy_change(change); !saved) return saved;
        plat::print_out(fmt::format("Removed the mapping for {}.\n", terminal_safe(user)));
        return {};
    }
    const std::string account = words[1];
    if (auto valid = validate_account_name(account); !valid) return valid;
    if (!lookup_account(account))
        return failf("no such account {} on this box (create it first, or omit it to let the host make a "
                     "`tarnkit-*` account)",
                     account);
    HostConfigChange change = [user, account](HostConfig& c) -> Result<void> {
        c.mappings[user] = account;
        return {};
    };
    if (auto saved = policy_change(change); !saved) return saved;
    std::string out = fmt::format("{} → {}.\nThis binds the account only. Sharing is `tarn provider org <slug>`.\n",
                                  terminal_safe(user), account);
    // The helper acts only on the host's own accounts and those root listed; say so before a
    // provisioning fails on it.
    if (!helper_account_allowed(account))
        out += fmt::format("  the privileged helper uses it only once root lists it in {}\n", kHelperAccountsList);
    plat::print_out(out);
    return {};
}

Result<void> provider_label(const ParsedWords& parsed) {
    const auto words = policy_words(parsed);
    if (words.empty()) {
        const HostConfig config = load_host_config(home_dir());
        plat::print_out(config.label ? tenant_one_line(*config.label) + "\n" : std::string("(no label)\n"));
        return {};
    }
    const std::string label = words.front();
    HostConfigChange change = [label](HostConfig& c) -> Result<void> {
        c.label = label;
        return {};
    };
    if (auto saved = policy_change(change); !saved) return saved;
    plat::print_out(fmt::format("Label: {}\n", tenant_one_line(label)));
    return {};
}

Result<void> provider_containers(const ParsedWords& parsed) {
    const PolicyAccess action = policy_access_action(parsed);
    if (action != PolicyAccess::Show) {
        const bool granted = action == PolicyAccess::Grant;
        HostConfigChange change = [granted](HostConfig& c) -> Result<void> {
            c.containers = granted;
            return {};
        };
        if (auto saved = policy_change(change); !saved) return saved;
    }
    const fs::path state = home_dir();
    const ContainerAccessFacts facts = host_os_accounts(state, load_host_config(state).containers);
    std::string out;
    for (const auto& line : container_access_report(facts)) out += line + "\n";
    if (action == PolicyAccess::Grant) out += policy_grant_tail(facts);
    if (action == PolicyAccess::Revoke) out += policy_revoke_tail(facts);
    plat::print_out(out);
    return {};
}

asio::awaitable<Result<void>> provider_egress(ParsedWords parsed) {
    const std::vector<std::string> words = policy_words(parsed);
    const std::string sub = words.empty() ? std::string("show") : words.front();
    if (sub == "show") co_return policy_egress_show();
    if (sub == "set") co_return co_await policy_egress_set(words);
    if (sub == "log") co_return policy_egress_log(parsed, words);
    co_return failf("unknown `tarn provider egress` command {} (show | set | log)", debug_quoted(sub));
}

Result<void> provider_idle_timeout(const ParsedWords& parsed) {
    const auto words = policy_words(parsed);
    if (words.empty()) {
        const uint64_t secs = load_host_config(home_dir()).idle_timeout_sec;
        plat::print_out(secs == 0 ? std::string("off — machines hosted here keep running until stopped\n")
                                  : fmt::format("{} minutes\n", secs / 60));
        return {};
    }
    const std::string& word = words.front();
    uint64_t secs = 0;
    if (word != "off" && word != "0") {
        const std::optional<uint64_t> minutes = parse_u64_decimal(word);
        if (!minutes || *minutes > std::numeric_limits<uint64_t>::max() / 60)
            return fail("usage: tarn provider idle-timeout <minutes>|off");
        if (*minutes < kPolicyIdleMinimumMinutes)
            return fail("minimum 5 minutes — a shorter timeout stops machines people are still using");
        secs = *minutes * 60;
    }
    HostConfigChange change = [secs](HostConfig& c) -> Result<void> {
        c.idle_timeout_sec = secs;
        return {};
    };
    if (auto saved = policy_change(change); !saved) return saved;
    if (secs == 0) plat::print_out("Idle-stop is OFF. Machines hosted here keep running.\n");
    else
        plat::print_out(fmt::format("Machines hosted here stop after {} minutes idle, and restart when opened.\n"
                                    "Takes effect for each machine the next time it starts (`tarn provider list` to "
                                    "see them).\n",
                                    secs / 60));
    return {};
}

Result<void> provider_invite(const ParsedWords& parsed) {
    auto ctx = provider_host_context();
    if (!ctx) return fail(ctx.error());
    const HostConfig config = load_host_config(ctx->state_dir);
    std::string portal = flag_or_default(parsed, "portal", "");
    if (trim(portal).empty()) portal = env_var("TARN_HOST_PORTAL").value_or("");
    if (trim(portal).empty()) portal = std::string(built_in_host_portal());
    portal = std::string(trim(portal));
    while (portal.ends_with('/')) portal.pop_back();

    const std::string fragment = invite_fragment(ctx->server, ctx->workspace, ctx->machine_id, config.label);
    std::string out = fmt::format(
        "Enrollment link — share this with your group:\n\n  {}#{}\n\n"
        "Anyone who opens it signs in with their own Vexil account and gets their OWN machine\n"
        "on {} — a separate OS account, its own home, invisible to the others.\n"
        "\nThe link contains no password or token, so it is safe to post in a group chat.\n",
        terminal_safe(portal), fragment, ctx->machine_id);
    if (!config.enabled)
        out += std::string(kHostingOffText) + "\n";
    else if (config.provider == HostProvider::External)
        out += fmt::format("\nProvider is `external`: this daemon advertises hosting but registers nothing.\n"
                           "The link only works once your own provisioner has registered\n"
                           "`tarnkit-host-{}-enroll` in {}.\n",
                           ctx->machine_id, terminal_safe(ctx->workspace));
    else if (auto org = host_org(config))
        out += fmt::format("\nOnly attested members of the {} organization can complete it.\n"
                           "Everyone else who opens the link is refused, by name.\n",
                           terminal_safe(*org));
    else
        out += "\nWARNING: this computer is shared with no organization — the link will refuse\n"
               "         everyone until you run `tarn provider org <org-slug>`.\n";
    plat::print_out(out);
    return {};
}

}  // namespace tarn::hosting
