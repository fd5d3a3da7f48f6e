// The cap debt of a landing: the repository keeps a ledger of files allowed to grow past the line
// cap (`GRANDFATHERED` in its fenceable source), and its gate only notices a crossing once the
// assembled tree exists. This estimates, before anything is built, which ledger rows the branch's
// commits would push past their caps, from the line counts on the landing ref plus each commit's
// own numstat, and words the replacement rows. A report only: nothing here refuses or writes.
// Blocking (five runs of git in the project root); keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarn::crew::area::fenceable {

struct LedgerRow {
    std::string path;  // relative to connector/src/tarnkit/crew/
    uint64_t cap = 0;
    std::string reason;
};

struct CapCrossing {
    std::string path;  // as written in the ledger
    std::string row;   // the replacement row
    uint64_t cap = 0;
    uint64_t estimate = 0;
};

struct AssembledDebt {
    std::vector<CapCrossing> crossings;  // path order
    uint64_t picks = 0;
};

// "connector/src/tarnkit/crew/<rel>".
std::string ledger_repo_path(std::string_view rel);

// The rows of the `GRANDFATHERED` table in a ledger source text.
Result<std::vector<LedgerRow>> parse_ledger(std::string_view text);

// The smallest multiple of 500 strictly above `estimate`.
uint64_t raised_cap(uint64_t estimate);
// `    ("<path>", <cap>, "<reason>"),` with both texts as escaped string literals.
std::string replacement_row(std::string_view path, uint64_t cap, std::string_view reason);

Result<AssembledDebt> assembled_debt_of(const std::filesystem::path& project_root, std::string_view landing,
                                        std::string_view branch);

// The lines the merge prints for an answer (each without a line break).
std::vector<std::string> assembled_debt_lines(const Result<AssembledDebt>& debt);

}  // namespace tarn::crew::area::fenceable
