// The help pages of the account command families (workspace, token, domain, tunnel, permission,
// user, profile, workspace members, invitation, and the select, attach and detach verbs). The
// texts state the rules those commands enforce, in the words their refusals use, so they are kept
// whole here and printed as they are. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace tarn::account {

// The vexil server's public tunnel domain: a tunnel row without a `host` is reached at
// `<tunnel id>.<this>`.
inline constexpr std::string_view public_tunnel_domain = "tunnels.vexil.dev";

// Each gives its page, which the front end prints as it is.
[[nodiscard]] std::string_view workspace_help();
[[nodiscard]] std::string_view token_help();
[[nodiscard]] std::string_view domain_help();
[[nodiscard]] std::string_view tunnel_help();
[[nodiscard]] std::string_view permission_help();
[[nodiscard]] std::string_view user_help();
[[nodiscard]] std::string_view profile_help();
[[nodiscard]] std::string_view members_help();
[[nodiscard]] std::string_view invitation_help();
[[nodiscard]] std::string_view select_help();
[[nodiscard]] std::string_view attach_help();
[[nodiscard]] std::string_view detach_usage();

// The page by name ("workspace", "token", "domain", "tunnel", "permission", "user", "profile",
// "members", "invitation", "select", "attach", "detach"), or nothing.
std::optional<std::string_view> account_help_text(std::string_view name);

}  // namespace tarn::account
