// `tarn machine capabilities`: the capability flags a machine published to the mesh, read back
// over the wire with `getMachineInfo` (never this binary's own idea of what it would publish), in
// one of three states with opposite remedies: published, none (too old a daemon), unreachable.
// Secret-looking values are never printed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::cli {

// A copy in which, inside every object at any depth, each member whose lower-cased key contains a
// secret word ("token", "password", …) holds "secret://<key>" instead; arrays are walked.
Json redact_secrets(const Json& value);

boost::asio::awaitable<Result<void>> machine_capabilities(FlagMap flags);

}  // namespace tarn::cli
