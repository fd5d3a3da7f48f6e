// The `tarn provider` verbs that decide who may use this host and on what terms: `org` (the
// organization it is shared with), `map` (a mesh user bound to an existing account), `label`,
// `containers` (whether tenants may reach the container runtime; it prints the root commands and
// never changes a group itself), `egress` (the model egress policy, re-applied to the machines
// already here, and its decision log), `idle-timeout` and `invite` (the enrollment link).
//
// A verb that changes a setting changes that one member under the configuration's write lock, so
// a setting someone else changed meanwhile is kept. The verb table is in hosting/provider/command.hpp.
// Runs once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "mesh/egress.hpp"

namespace tarn::hosting {

// The verbs, given the words of the whole `provider` command as parsed (the verb is the first
// positional).
Result<void> provider_org(const ParsedWords& parsed);
Result<void> provider_map(const ParsedWords& parsed);
Result<void> provider_label(const ParsedWords& parsed);
Result<void> provider_containers(const ParsedWords& parsed);
boost::asio::awaitable<Result<void>> provider_egress(ParsedWords parsed);
Result<void> provider_idle_timeout(const ParsedWords& parsed);
Result<void> provider_invite(const ParsedWords& parsed);

// The enrollment page `invite` links to when neither --portal nor TARN_HOST_PORTAL names one (a
// build setting).
std::string_view built_in_host_portal();

// ---- Building blocks of the verbs ------------------------------------------------------------

// The policy a typed word names: trimmed, ASCII lower-cased, "_" read as "-"; "local" is
// local-only. Nothing for any other word.
std::optional<mesh::EgressPolicy> egress_mode_from_word(std::string_view word);

// The page of `egress log` for the decision log's text: the last `count` records in file order
// under a header, or the "No egress decisions recorded yet" line (naming `path`) when the text is
// absent or holds no record. One record a line; blank and unparsable lines are skipped.
std::string egress_log_page(const std::optional<std::string>& text, uint64_t count, std::string_view path);

// The link's fragment: {"u","w","h","l"} as compact JSON, base64url without padding.
std::string invite_fragment(std::string_view server, std::string_view workspace, std::string_view machine_id,
                            const std::optional<std::string>& label);

// What re-applying a policy does to one selection: the agents kept (every one under open, else
// those the policy allows) and those removed, each in selection order.
struct HarnessReapply {
    std::vector<std::string> kept;
    std::vector<std::string> removed;
};
HarnessReapply harness_reapply(mesh::EgressPolicy mode, const std::vector<std::string>& selected,
                               const std::vector<mesh::EgressDecision>& decisions);

}  // namespace tarn::hosting
