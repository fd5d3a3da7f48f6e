/*
 * Stores the state of one loop, interprets its configuration, and keeps the account-block marker
 * that loops share. Writes go through update helpers whose callback sees the current content under
 * the lock and decides the new text. The configuration readers touch no file: they work on the
 * values passed in and take durability and issue scope from the oracle's words. Time comes in as
 * `now`, so nothing here reads a clock.
 */
#include "loop/files.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "session/loophook/state.hpp"
#include "session/loophook/text.hpp"

namespace tarn::loop {

namespace fs = std::filesystem;

namespace {

// The words are views into `text`, which must outlive them. Quotes have no special meaning and
// stay attached to their words.
std::vector<std::string_view> oracle_words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::optional<std::string> text_if_nonblank(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

// Passing an earlier result as `hash` chains calls: `a` and then `b` gives the same value as `ab`
// at once. Empty input returns `hash` unchanged.
uint64_t fnv1a64(std::string_view bytes, uint64_t hash) {
    // Unsigned, so a byte of 0x80 or more is not sign-extended into the upper bits of the XOR.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

fs::path loop_state_path(const fs::path& directory, std::string_view session_id) {
    return session::session_loop_dir(directory, session_id) / "loop-state.json";
}

fs::path loop_config_path(const fs::path& directory, std::string_view session_id) {
    return session::session_loop_dir(directory, session_id) / "loop.config.json";
}

// The outer optional tells a missing loop apart from a failed write, so callers must test both
// levels.
std::optional<Result<void>> loop_state_update(const fs::path& directory, std::string_view session_id,
                                              const std::function<void(Json&)>& change) {
    auto written = session::loop_state_change(directory, session_id, [&](Json& s) {
        change(s);
        // Asks for the write even if `change` altered nothing.
        return true;
    });
    if (!written) return std::nullopt;
    if (!*written) return Result<void>(fail(written->error()));
    return Result<void>();
}

Result<void> loop_state_write(const fs::path& directory, std::string_view session_id, const Json& state) {
    const fs::path path = loop_state_path(directory, session_id);
    if (auto made = plat::create_missing_dirs(path.parent_path()); !made) return fail(made.error());
    const std::string text = json_pretty(state);
    // Ignores the current content, but still takes the lock so that the replacement cannot fall in
    // the middle of another update.
    return plat::shared_file_update(path, [&](const std::optional<std::string>&) { return text; });
}

void loop_clear_deferred(Json& state) {
    if (!state.is_object()) return;
    state.erase("next_rekick_at");
    state.erase("pending_rekick");
    state.erase("rekick_fed_at");
    state["quiet_turns"] = 0;
}

// Task `Fix X.`, until `tests pass`, no oracle and limit 0 give `Fix X. Done when: tests pass. Or
// stop after 20 turns.` With all texts blank, only the limit sentence remains.
std::string loop_goal_prompt(const std::optional<std::string>& task_in, const std::optional<std::string>& until_in,
                             const std::optional<std::string>& oracle_in, uint64_t limit) {
    const auto task = text_if_nonblank(task_in), until = text_if_nonblank(until_in), oracle = text_if_nonblank(oracle_in);
    std::vector<std::string> parts;
    if (task) parts.push_back(*task);
    // Dereferences `oracle`, so call it only in branches that have checked it.
    auto verify = [&] {
        return fmt::format(
            "Verify by running `{}` at the end of every turn and pasting its output; it must succeed (exit 0 / no "
            "pending work).",
            *oracle);
    };
    if (until) {
        parts.push_back(fmt::format("Done when: {}.", *until));
        if (oracle) parts.push_back(verify());
    } else if (oracle) {
        parts.push_back(verify());
    } else if (task) {
        parts.push_back("Done when the task is fully complete and you have shown the evidence that proves it.");
    }
    parts.push_back(fmt::format("Or stop after {} turns.", limit == 0 ? 20 : limit));
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out.push_back(' ');
        out += p;
    }
    return out;
}

bool oracle_is_issue_pending(const std::optional<std::string>& oracle) {
    if (!oracle) return false;
    const auto w = oracle_words(*oracle);
    // Adding to `i` stays correct for short oracles, where `size - 2` would wrap around. `cd x &&
    // tarn issue pending` matches at its fourth word; `/bin/tarn` does not count as `tarn`.
    for (size_t i = 0; i + 2 < w.size(); ++i)
        if (w[i] == "tarn" && w[i + 1] == "issue" && w[i + 2] == "pending") return true;
    return false;
}

bool loop_is_durable(const Json& config) {
    // An explicit `false` wins over an oracle that would make the loop durable.
    if (auto d = json_bool(config, "durable")) return *d;
    return oracle_is_issue_pending(session::loop_config_text(config, "oracle"));
}

std::optional<std::string> oracle_session_scope(const std::optional<std::string>& oracle,
                                                std::string_view session_id) {
    if (!oracle) return std::nullopt;
    const auto w = oracle_words(*oracle);
    bool mine = false;
    constexpr std::string_view kEq = "--session=";
    // The first explicit session ends the search, while `--mine` is only remembered, so `--mine
    // --session s1` yields `s1`. An empty `--session=` is passed over, and `--session` does not
    // take a following option as its value.
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i].starts_with(kEq) && w[i].size() > kEq.size()) return std::string(w[i].substr(kEq.size()));
        if (w[i] == "--session" && i + 1 < w.size() && !w[i + 1].starts_with("-")) return std::string(w[i + 1]);
        if (w[i] == "--mine") mine = true;
    }
    if (mine) return std::string(session_id);
    return std::nullopt;
}

uint64_t loop_max_iterations(const Json& config) { return json_u64(config, "max_iterations").value_or(20); }

fs::path account_block_path(const fs::path& state_dir) { return state_dir / "loop-account-block.json"; }

std::optional<std::pair<uint64_t, std::string>> account_block_read(const fs::path& state_dir, uint64_t now) {
    auto text = plat::read_private_file(account_block_path(state_dir));
    if (!text || !*text) return std::nullopt;
    auto marker = json_parse(**text);
    if (!marker || !marker->is_object()) return std::nullopt;
    auto until = json_u64(*marker, "until_ms");
    // The test against now comes first, as the unsigned subtraction would wrap for an end in the
    // past. With now at 1000, an end at 21601000 is accepted and 21601001 is not.
    if (!until || *until <= now || *until - now > kAccountBlockWindowMs) return std::nullopt;
    std::string reason(trim(json_str(*marker, "reason").value_or("")));
    if (reason.empty()) reason = "the account is rate limited";
    return std::make_pair(*until, std::move(reason));
}

Result<uint64_t> account_block_publish(const fs::path& state_dir, uint64_t until_ms, std::string_view reason,
                                       std::string_view by, uint64_t now) {
    uint64_t kept = until_ms;
    auto updated = plat::shared_file_update(account_block_path(state_dir), [&](const std::optional<std::string>& current)
                                                                                -> std::optional<std::string> {
        // The same window as in account_block_read, so a marker that readers ignore, expired or
        // too far ahead, cannot hold off a new one. Unparsable content is replaced as well.
        if (current)
            if (auto marker = json_parse(*current); marker && marker->is_object())
                if (auto until = json_u64(*marker, "until_ms");
                    until && *until >= until_ms && *until > now && *until - now <= kAccountBlockWindowMs) {
                    kept = *until;
                    // Leaves the file as it is; `kept` already carries the end that stays in
                    // force.
                    return std::nullopt;
                }
        Json m = Json::object();
        m["until_ms"] = until_ms;
        m["reason"] = std::string(reason);
        m["by"] = std::string(by);
        m["at"] = now;
        return json_pretty(m);
    });
    if (!updated) return fail(updated.error());
    return kept;
}

}  // namespace tarn::loop
