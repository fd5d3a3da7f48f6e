// `tarn lab pin` and `tarn lab rm`: publishing a shared name on the workspace's pinboard (the
// document "lab-index", one member per pin) and withdrawing it. A pin names a ref; a local file is
// first uploaded into the collection "lab-pins", since files on disk do not cross nodes. A pin
// forwards one hop, so a pin to a pin is refused before anything is uploaded or written. Writers
// send only their own member, without a version: the document service merges it. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::workspace {

// The collection pinned files are uploaded into.
inline constexpr std::string_view kLabPinsCollection = "lab-pins";

// The pin record: `ref`, `kind` (of the ref parsed again; empty when it does not parse), then
// `note` and `by` only when given non-empty, then `at`.
Json lab_pin_record(std::string_view target, std::string_view note, std::string_view by, std::string_view at);

// `tarn lab pin <path|@ref> --as <name> [--note <text>]`, with the dispatcher's split words.
boost::asio::awaitable<Result<void>> lab_pin_command(ParsedArgs args);

// `tarn lab rm <name>` (the name may be written as a ref); prints the unpinned line whether or not
// the pin existed.
boost::asio::awaitable<Result<void>> lab_rm_command(ParsedArgs args);

}  // namespace tarn::workspace
