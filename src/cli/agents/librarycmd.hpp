// `tarn library`: the maintainers' side of the app-wide skill library. `status` reports where the
// library resolves to, whether it can be read anonymously and whether the stored login may publish
// to it; `publish` (alias `add`) refuses a login scoped to another workspace before anything is
// sent, then hands the skill to the skills area. Reading the library is `tarn skills find`.
// No state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "foundation/http/error.hpp"

namespace tarn::cli {

std::string_view library_usage_text();

// The line of the anonymous read check for the outcome of the read (nothing: it succeeded). Only
// the server's own 404 means the collection is missing: a transport error's text can hold "404"
// too (a port in the URL of a time-out).
std::string library_read_line(std::string_view workspace, const std::optional<RequestError>& error);

boost::asio::awaitable<Result<void>> library_family(std::vector<std::string> words);

}  // namespace tarn::cli
