// Creations as work items: `claim` takes a creation under a 30-minute lease (refreshes the
// caller's own, or takes over one that ran out), `verify` runs the command that makes a creation
// true and records the outcome, `release` hands a claim back or marks the work done. Each reads the
// creation once and writes its whole manifest back with one `edit`; claim and release make that
// write conditional on the owner the caller saw, so of two callers who read the same free task
// only one wins, and the service says which. Nothing is written before a refusal. The verbs run
// as one task, their requests awaited one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "collection/artifact/client.hpp"

namespace tarn::collection {

// How long a claim holds before anyone may take it over, counted from `claimed_at`.
inline constexpr uint64_t kClaimLeaseMs = 1'800'000;

// Where a verb's lines go as they happen: standard output for the command, a string in tests.
using Say = std::function<void(std::string_view)>;

// Claims creation `id` for `me` at `now`: the lines to print, or the refusal.
asio::awaitable<Result<std::string>> creation_claim(ArtifactContext ctx, std::string id, bool force, std::string me,
                                                    uint64_t now);

// Gives creation `id` back (or, with `done`, closes it keeping its owner) on behalf of `me`.
asio::awaitable<Result<std::string>> creation_release(ArtifactContext ctx, std::string id, bool done, std::string me,
                                                      uint64_t now);

// Runs `cmd` (else the creation's recorded verify command) with `sh -c` in `dir`, records the
// outcome as `verified_by` against the tree found there, and says what happened. A failing run is
// recorded first; the verb then fails with "verification failed for #{id}".
asio::awaitable<Result<void>> creation_verify(ArtifactContext ctx, std::string id, std::optional<std::string> cmd,
                                              std::string dir, Say say);

// `tarn collection claim <creationId> [--force]`.
asio::awaitable<Result<void>> claim_verb(const ParsedWords& args);
// `tarn collection verify <creationId> [--cmd "…"] [--in <dir>]`.
asio::awaitable<Result<void>> verify_verb(const ParsedWords& args);
// `tarn collection release <creationId> [--done]`.
asio::awaitable<Result<void>> release_verb(const ParsedWords& args);

}  // namespace tarn::collection
