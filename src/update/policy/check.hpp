// The update check: the one place where this machine decides what it may install. It fetches the
// release manifest and its detached signature, believes it only when the signature verifies
// against a release key compiled into this build, refuses a manifest older than one already
// accepted, honours a verified emergency directive, chooses a release for the connector and
// applies the workspace's central holds, then records what it learned in `update-check.json`
// (every later decision about updating reads that record). It installs nothing. Every failure is
// an outcome, never an error, and no failure reads as up to date. Thread-safe; concurrent checks
// each replace the record whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "update/policy/choice.hpp"
#include "update/trust/verify.hpp"

namespace tarn::update {

enum class CheckKind { checked, untrusted, unreachable, unverified };

struct UpdateCheckOutcome {
    CheckKind kind = CheckKind::unverified;
    ReleaseDecision verdict;       // checked
    uint64_t catalog_version = 0;  // checked
    std::string detail;            // the failures' text
};

// "checked", "untrusted", "unreachable", "unverified".
std::string_view check_state_word(CheckKind kind);

// `source` replaces the configured catalog; `build` (version, commit) the build judged, when the
// caller knows a daemon serves another one.
boost::asio::awaitable<UpdateCheckOutcome> update_check(std::optional<std::string> source,
                                                        std::optional<std::pair<std::string, std::string>> build,
                                                        std::filesystem::path state_dir, int64_t now_ms);

// Writes `update-check.json` through a temporary file and a rename; a failure leaves the previous
// record and is not reported.
void update_check_record_write(const std::filesystem::path& state_dir, const UpdateCheckOutcome& outcome,
                               const std::optional<StrandedCause>& stranded, const std::optional<std::string>& signed_by,
                               const std::optional<std::vector<std::string>>& capabilities, int64_t now_ms);

}  // namespace tarn::update
