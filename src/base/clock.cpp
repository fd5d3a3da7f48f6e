#include "base/clock.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tarn {

namespace {

template <class D>
int64_t since_epoch() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto n = std::chrono::duration_cast<D>(d).count();
    return n < 0 ? 0 : int64_t(n);
}

// Floor division, so that times before 1970 land on the right day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

uint64_t now_ms() { return uint64_t(since_epoch<std::chrono::milliseconds>()); }

int64_t unix_now_secs() { return since_epoch<std::chrono::seconds>(); }

std::string utc_timestamp_at(int64_t unix_secs) {
    int64_t days = floor_div(unix_secs, 86400);
    int64_t sod = unix_secs - days * 86400;
    // Civil date from days since 1970: eras of 400 years (146,097 days) that begin on 1 March.
    int64_t z = days + 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, sod / 3600, sod % 3600 / 60, sod % 60);
}

std::string utc_timestamp_at_ms(uint64_t unix_ms) {
    std::string secs = utc_timestamp_at(int64_t(unix_ms / 1000));
    secs.pop_back();  // the "Z", put back after the milliseconds
    return fmt::format("{}.{:03}Z", secs, unix_ms % 1000);
}

std::string utc_timestamp_from_ms(uint64_t unix_ms) { return utc_timestamp_at(int64_t(unix_ms / 1000)); }

std::string utc_timestamp_now() { return utc_timestamp_at(unix_now_secs()); }

}  // namespace tarn
