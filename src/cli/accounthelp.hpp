// The help pages of the account command families (workspace, token, domain, tunnel, permission,
// user, profile, workspace members, invitation, and the select, attach and detach verbs). The
// texts state the rules those commands enforce, in the words their refusals use, so they are kept
// whole here and printed as they are. Pure functions writing to standard output; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace tarn::cli {

// The vexil server's public tunnel domain: a tunnel row without a `host` is reached at
// `<tunnel id>.<this>`.
inline constexpr std::string_view public_tunnel_domain = "tunnels.vexil.dev";

// Each writes its page to standard output.
void workspace_help();
void token_help();
void domain_help();
void tunnel_help();
void permission_help();
void user_help();
void profile_help();
void members_help();
void invitation_help();
void select_help();
void attach_help();
void detach_usage();

// The page by name ("workspace", "token", "domain", "tunnel", "permission", "user", "profile",
// "members", "invitation", "select", "attach", "detach"), or nothing.
std::optional<std::string_view> account_help_text(std::string_view name);

}  // namespace tarn::cli
