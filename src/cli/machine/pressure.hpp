// `tarn machine pressure`: the memory-pressure probe's reading of this computer as a text report,
// one verdict line (`--oneline`) or JSON (`--json`), with a count of the compilers running now.
// The count is shown and never changes the level. Always succeeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/host/pressure.hpp"

namespace tarn::cli {

// The rustc and cargo processes of one process listing, or why the listing could not be read.
struct CompileLoad {
    std::optional<std::string> unreadable;
    uint64_t rustc = 0;
    uint64_t cargo = 0;
    uint64_t sampled = 0;
    uint64_t undescribed = 0;  // listed, but gone before their name could be read
};
CompileLoad compile_load_count();

Json pressure_report_json(const PressureReading& reading, const CompileLoad& load);
std::string pressure_report_text(const PressureReading& reading, const CompileLoad& load);

boost::asio::awaitable<Result<void>> machine_pressure_command(const FlagMap& flags);

}  // namespace tarn::cli
