/*
 * Decides whether a child is woken again for a reason it has already been told, and words the
 * notices around that decision. The ledger keeps one file per child: `decide` reads it, `record`
 * replaces it and `clear` removes it. `decide` writes nothing, so a wake counts against later ones
 * only after the caller has called `record`. The time is an argument in milliseconds, and both
 * calls must get it from the same clock.
 */
#include "crew/gates/rewake.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "crew/gates/done.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

// Each unit starts late enough to avoid a coarse "1": 89'999 ms gives "89s" and 90'000 gives "1m";
// 172'799'999 gives "47h" and 172'800'000 gives "2d".
std::string human_ms(uint64_t ms) {
    if (ms < 90'000) return fmt::format("{}s", ms / 1'000);
    if (ms < 5'400'000) return fmt::format("{}m", ms / 60'000);
    if (ms < 172'800'000) return fmt::format("{}h", ms / 3'600'000);
    return fmt::format("{}d", ms / 86'400'000);
}

namespace rewake {

WakeLedger WakeLedger::default_for_user() { return {crew_user_dir("rewake"), kWindowMs}; }

WakeLedger WakeLedger::ghost() { return {home_dir() / "crew" / "ghostwake", kWindowMs}; }

WakeDecision WakeLedger::decide(std::string_view child, std::string_view fingerprint, uint64_t now_ms) const {
    auto text = plat::read_private_file(dir / crew_ledger_file_name(child));
    if (!text || !*text) return {WakeDecision::Wake{}};
    auto doc = json_parse(**text);
    if (!doc) return {WakeDecision::Wake{}};
    auto stored = json_str(*doc, "fingerprint");
    const Json* at = doc->is_object() && doc->contains("atMs") ? &(*doc)["atMs"] : nullptr;
    // A negative, fractional or textual `atMs` is refused here, so the unsigned read below cannot
    // wrap into a huge time.
    if (!stored || !at || !at->is_number_unsigned()) return {WakeDecision::Wake{}};
    if (*stored != fingerprint) return {WakeDecision::Wake{}};
    const uint64_t at_ms = at->get<uint64_t>();
    // A clock that went backwards (or a record from a clock ahead) never suppresses.
    if (now_ms < at_ms || now_ms - at_ms >= window_ms) return {WakeDecision::Wake{}};
    // The checks above keep both subtractions from wrapping. With a window of 900'000, a record at
    // 1'000'000 and now at 1'300'000, the age is 300'000 and the retry 600'000, shown as "5m" and
    // "10m"; at 1'900'000 the child is woken.
    const uint64_t age = now_ms - at_ms;
    return {WakeDecision::Suppressed{age, window_ms - age}};
}

Result<void> WakeLedger::record(std::string_view child, std::string_view fingerprint, uint64_t now_ms) const {
    Json j = Json::object();
    j["fingerprint"] = std::string(fingerprint);
    j["atMs"] = now_ms;
    j["child"] = std::string(child);
    return write_crew_ledger_file(dir, child, json_compact(j) + "\n");
}

void WakeLedger::clear(std::string_view child) const {
    std::error_code ec;
    // The error is dropped: a file that stays behind can suppress only the same fingerprint, and
    // only until its window ends.
    fs::remove(dir / crew_ledger_file_name(child), ec);
}

std::string merge_suppressed_text(std::string_view child, const WakeDecision::Suppressed& s) {
    const std::string indent(20, ' ');
    return fmt::format(
        "↩ NOT re-waking child {} — it was already told this exact thing {} ago, and a repeat carries\n"
        "{}no new information. The refusal is above; the child is working on it. An identical refusal\n"
        "{}would be sent again in {}. Use --force-wake to send it now.",
        child, human_ms(s.age_ms), indent, indent, human_ms(s.retry_in_ms));
}

std::string check_suppressed_text(const WakeDecision::Suppressed& s) {
    return fmt::format(
        "↪ The child was already woken for this exact blocker {} ago — it knows. Merging again would spend another "
        "of its turns and tell it nothing.",
        human_ms(s.age_ms));
}

std::string send_failed_text(std::string_view child, std::string_view error) {
    return fmt::format("⚠ could not re-wake child {}: {}", child, error);
}

std::string record_failed_text(std::string_view child, std::string_view error) {
    return fmt::format(
        "⚠ child {} was re-woken, but the re-wake ledger could not be written ({}) — a repeat\n{}refusal will wake it "
        "again.",
        child, error, std::string(16, ' '));
}

}  // namespace rewake
}  // namespace tarn::crew
