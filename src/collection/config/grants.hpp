// Who may read and run a collection: the `permissions` grants and the `listed` flag in its
// config, changed by `share`, `team` and `visibility` and read back as one of five visibility
// words. Grants keep their order as every writer of such records does: a grantee already present
// keeps its place, a new one is appended, and a removed one gives its place to the last. The pure
// pieces are here beside the
// verbs so the texts and the word derivation are tested without a service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::collection {

// The capability code a role word grants (matched exactly), or nothing for an unknown word.
std::optional<std::string> share_capability(std::string_view role);
std::optional<std::string> team_capability(std::string_view role);

// How `team` shows a capability code ("unknown code" for anything else, a non-text too).
std::string role_text(const Json& code);

// The comma-separated names of a flag, trimmed, empty parts skipped.
std::vector<std::string> grantee_names(std::string_view list);

// Sets a grantee (in place when present, else appended) or removes it (the last takes its place).
void grant_set(Json& permissions, const std::string& grantee, const std::string& code);
void grant_remove(Json& permissions, std::string_view grantee);

// The visibility word the stored grants and `listed` read as.
std::string visibility_of(const Json& config);

// The listing of `share` and of `team`, the address already formed.
std::string share_view(std::string_view address, const Json& permissions);
std::string team_view(std::string_view address, const Json& permissions);

boost::asio::awaitable<Result<void>> collection_share(const ParsedWords& args);
boost::asio::awaitable<Result<void>> collection_team(const ParsedWords& args);
boost::asio::awaitable<Result<void>> collection_visibility_cmd(const ParsedWords& args);

}  // namespace tarn::collection
