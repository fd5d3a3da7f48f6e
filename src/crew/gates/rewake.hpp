// The re-wake ledgers: per child, the fingerprint of the last reason it was woken for and when, so
// that an identical wake inside the window is suppressed (and said to be) instead of spending a
// turn of a session that is already fixing the problem. `feature merge` and `feature check` use
// the crew instance, the ghost sweep its own. Also the short age format of every crew text.
//
// Small files without a lock: two deciders at one moment may both wake, and the last record wins.
// Each record is replaced atomically, so a reader never sees a torn one. Every read or parse
// failure errs towards waking. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace tarn::crew {

// "89s", "1m", "1h", "2d": whole units, integer division.
std::string human_ms(uint64_t ms);

namespace rewake {

inline constexpr uint64_t kWindowMs = 900'000;

struct WakeDecision {
    struct Wake {};
    struct Suppressed { uint64_t age_ms = 0, retry_in_ms = 0; };
    std::variant<Wake, Suppressed> v;
    bool wakes() const { return std::holds_alternative<Wake>(v); }
};

struct WakeLedger {
    std::filesystem::path dir;
    uint64_t window_ms = kWindowMs;

    // `crew/rewake` in the user's crew area (the feature-done ledger's rule).
    static WakeLedger default_for_user();
    // `crew/ghostwake` in the state directory.
    static WakeLedger ghost();

    WakeDecision decide(std::string_view child, std::string_view fingerprint, uint64_t now_ms) const;
    // {"fingerprint":…,"atMs":…,"child":…} and a line break, replacing the child's file.
    Result<void> record(std::string_view child, std::string_view fingerprint, uint64_t now_ms) const;
    void clear(std::string_view child) const;
};

// The notice `feature merge` prints instead of a suppressed wake (three lines).
std::string merge_suppressed_text(std::string_view child, const WakeDecision::Suppressed& s);
// The line `feature check` prints when the child was already told.
std::string check_suppressed_text(const WakeDecision::Suppressed& s);
// A send that failed; nothing is recorded.
std::string send_failed_text(std::string_view child, std::string_view error);
// A wake that went out but could not be recorded (two lines).
std::string record_failed_text(std::string_view child, std::string_view error);

}  // namespace rewake
}  // namespace tarn::crew
