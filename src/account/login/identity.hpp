// Who the stored credential belongs to (`tarn whoami`, `tarn user`) and the deletion of the
// account (`tarn account delete`). The identity comes from the token's own claims; only the
// workspace list is asked of the server. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::account {

namespace asio = boost::asio;

// The claims of a token that the identity report shows; each absent when unreadable.
struct Identity {
    std::optional<std::string> user_id;  // `sub`
    std::optional<std::string> typ;
    std::optional<int64_t> exp;  // Unix seconds
};
Identity identity_of(std::string_view token);

// The report as `--json` prints it, and as text.
Json whoami_json(const Identity& id, std::string_view server, const std::vector<Json>& workspaces, int64_t now_secs);
std::string whoami_text(const Identity& id, std::string_view server, const std::vector<Json>& workspaces,
                        int64_t now_secs);

// The identity report; fails only when no credential can be loaded.
asio::awaitable<Result<void>> whoami_command(ParsedWords words);

// `tarn whoami`, `tarn user` and `tarn account`, each taking the words after its family word.
asio::awaitable<Result<void>> whoami_cli(std::vector<std::string> rest);
asio::awaitable<Result<void>> user_command(std::vector<std::string> rest);
asio::awaitable<Result<void>> account_command(std::vector<std::string> rest);

}  // namespace tarn::account
