// `tarn self check`: the read-only verdict of this machine against the signed release manifest —
// which build really serves here, which release keys this build trusts, whether the manifest
// verified, what it offers this machine and whether the machine would install that by itself.
// It runs the update check (which records its outcome) and installs nothing. Every verdict,
// including a refused or unreachable manifest, is a report with exit status 0; a build that can
// verify nothing is reported STRANDED, never up to date. Runs once per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarn::update {

// Runs `tarn self` with the words after `self`.
boost::asio::awaitable<Result<void>> self_command(std::vector<std::string> words);

std::string_view self_help();

// The STRANDED block of a recorded report (null prints nothing), with stand-in words for missing
// members so a damaged record still reads as stranded.
std::string stranded_report_text(const Json& report);

}  // namespace tarn::update
