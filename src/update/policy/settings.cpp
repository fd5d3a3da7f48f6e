/*
 * Turns the update policy between its JSON file, the in-memory struct and the short texts people
 * type. Reading is lenient: a file that is absent or does not parse yields defaults, and a bad
 * member leaves its default standing. Changing is strict: set_update_policy hands a validating
 * callback to update_policy_modify, which takes the lock, reads the file again, runs the callback
 * and writes the result of update_policy_view. That view is both the stored form and the reported
 * one, so a member added to it must also be understood by policy_from_json or it is lost at the
 * next change.
 */
#include "update/policy/settings.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "update/helpers.hpp"

namespace tarn::update {

namespace fs = std::filesystem;

namespace {

// Compared exactly, so these must stay lower case: set_update_policy lower-cases its input before
// the check, while policy_from_json does not, and "Beta" in the file leaves the channel at
// "stable".
constexpr std::array<std::string_view, 3> kChannels = {"stable", "beta", "canary"};

bool known_channel(std::string_view c) { return std::ranges::find(kChannels, c) != kChannels.end(); }

// Unsigned decimal digits only, below `limit`.
std::optional<int> small_number(std::string_view s, int limit) {
    // The length cap comes before the arithmetic and keeps v at 9999 or less, so the int cannot
    // overflow. Leading zeros are accepted ("06" gives 6), signs are not.
    s = trim(s);
    if (s.empty() || s.size() > 4) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v >= limit) return std::nullopt;
    return v;
}

// Turns one end of a window into minutes since midnight: "22:30" gives 22 * 60 + 30 = 1350. A
// second colon lands in the minutes part, where small_number refuses it as a non-digit or as too
// long.
std::optional<int> minute_of(std::string_view side) {
    side = trim(side);
    const size_t colon = side.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto h = small_number(side.substr(0, colon), 24);
    auto m = small_number(side.substr(colon + 1), 60);
    if (!h || !m) return std::nullopt;
    return *h * 60 + *m;
}

// Starts from the struct's defaults and overwrites a member only when its value is usable, so one
// bad member does not cost the others.
UpdatePolicy policy_from_json(const Json& j) {
    UpdatePolicy p;
    if (!j.is_object()) return p;
    if (auto c = json_str(j, "channel"); c && known_channel(*c)) p.channel = *c;
    if (auto a = json_str(j, "auto"))
        if (auto mode = update_auto_mode_parse(*a)) p.auto_mode = *mode;
    if (auto w = json_str(j, "window")) p.window = update_window_parse(*w);
    if (auto pin = json_str(j, "pin"); pin && !trim(*pin).empty()) p.pin = std::string(trim(*pin));
    if (auto e = json_bool(j, "emergencyAutoApply")) p.emergencyAutoApply = *e;
    if (const Json* list = json_arr(j, "decisions")) {
        for (const Json& d : *list) {
            auto component = json_str(d, "component");
            auto version = json_str(d, "version");
            // A decision without a component or a version cannot be tied to an offer, so it is
            // dropped and the rest of the list is still read.
            if (!component || !version) continue;
            // The comparison with true also covers a missing value: an entry counts as approved
            // only when the file says so outright.
            p.decisions.push_back(UpdateDecision{*component, *version, std::string(trim(json_text_member(d, "commit"))),
                                                 json_text_member(d, "by"), json_i64(d, "atMs").value_or(0),
                                                 json_bool(d, "approved") == true});
        }
    }
    return p;
}

}  // namespace

fs::path update_policy_path(const fs::path& home) { return home / "update-policy.json"; }

std::string_view update_auto_mode_word(AutoMode mode) {
    switch (mode) {
        case AutoMode::off: return "off";
        case AutoMode::security_only: return "security_only";
        case AutoMode::all: break;
    }
    // Placed after the switch so that every path returns a word. The words must remain ones
    // update_auto_mode_parse accepts, because the policy file stores them.
    return "all";
}

std::optional<AutoMode> update_auto_mode_parse(std::string_view text) {
    const std::string w = to_lower_ascii(trim(text));
    if (w == "off" || w == "none" || w == "manual" || w == "false") return AutoMode::off;
    if (w == "security_only" || w == "security") return AutoMode::security_only;
    if (w == "all" || w == "on" || w == "true") return AutoMode::all;
    return std::nullopt;
}

std::optional<MaintenanceWindow> update_window_parse(std::string_view text) {
    text = trim(text);
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start = minute_of(text.substr(0, dash));
    auto end = minute_of(text.substr(dash + 1));
    // Equal ends are refused because update_window_contains would take its over-midnight branch
    // for them and answer true for every minute.
    if (!start || !end || *start == *end) return std::nullopt;
    return MaintenanceWindow{*start, *end};
}

// Inverse of update_window_parse, zero-padded: start 1320 and end 360 give "22:00-06:00", which
// parses back to the same numbers.
std::string update_window_text(const MaintenanceWindow& w) {
    return fmt::format("{:02}:{:02}-{:02}:{:02}", w.start / 60, w.start % 60, w.end / 60, w.end % 60);
}

bool update_window_contains(const MaintenanceWindow& w, int minute) {
    if (w.start < w.end) return w.start <= minute && minute < w.end;
    // Over midnight the window is two pieces joined by "or". With 1320 to 360 (22:00-06:00),
    // minute 1380 passes the first test, 300 passes the second, and 720 fails both.
    return minute >= w.start || minute < w.end;
}

UpdatePolicy read_update_policy(const fs::path& home) {
    auto text = plat::read_private_file(update_policy_path(home));
    // Two layers are tested: the read itself may fail, or it may succeed and hold no text. Both
    // give the default policy.
    if (!text || !*text) return {};
    auto j = json_parse(**text);
    if (!j) return {};
    return policy_from_json(*j);
}

Json update_policy_view(const UpdatePolicy& p) {
    Json v = Json::object();
    v["channel"] = p.channel;
    v["auto"] = update_auto_mode_word(p.auto_mode);
    // An unset window is written as an explicit null, which policy_from_json reads back as no
    // window.
    v["window"] = p.window ? Json(update_window_text(*p.window)) : Json(nullptr);
    v["pin"] = json_or_null(p.pin);
    v["emergencyAutoApply"] = p.emergencyAutoApply;
    Json list = Json::array();
    for (const UpdateDecision& d : p.decisions) {
        Json o = Json::object();
        o["component"] = d.component;
        o["version"] = d.version;
        o["approved"] = d.approved;
        o["by"] = d.by;
        o["atMs"] = d.atMs;
        // The member is left out when the commit is not a known one, so a stored commit always
        // names a build.
        if (commit_known(d.commit)) o["commit"] = d.commit;
        list.push_back(std::move(o));
    }
    v["decisions"] = std::move(list);
    return v;
}

Result<UpdatePolicy> update_policy_modify(const fs::path& home, const std::function<Result<void>(UpdatePolicy&)>& change,
                                          const std::function<std::string(std::string_view)>& write_error) {
    // The directory has to exist before the lock file can be created in it.
    if (auto made = plat::create_missing_dirs(home); !made) return fail(write_error(made.error().message));
    // Held until the function returns, so it covers the read, the change and the write. The lock
    // has its own file because the policy file is replaced by each write.
    auto lock = plat::lock_file_at(home / "update-policy.json.lock");
    if (!lock) return fail(write_error(lock.error().message));
    // Must come after the lock is taken: a policy read earlier could miss another writer's change
    // and then overwrite it.
    UpdatePolicy policy = read_update_policy(home);
    // The callback edits a local copy, so returning here leaves the file untouched. Its error is
    // passed on as it is; write_error wraps only the file system's messages.
    if (auto ok = change(policy); !ok) return fail(ok.error());
    if (auto w = plat::write_private_file_atomic(update_policy_path(home), json_pretty(update_policy_view(policy)));
        !w)
        return fail(write_error(w.error().message));
    return policy;
}

void update_decision_add(UpdatePolicy& policy, UpdateDecision d) {
    // A view into d.commit, so it is valid only until d is moved into the list below; the erase
    // has to come first.
    const std::string_view commit = trim(d.commit);
    // Decisions on two different known commits of one version stand side by side. An older entry
    // without a known commit gives way to the new one.
    std::erase_if(policy.decisions, [&](const UpdateDecision& old) {
        return old.component == d.component && old.version == d.version &&
               (trim(old.commit) == commit || !commit_known(old.commit));
    });
    policy.decisions.push_back(std::move(d));
    // The list is oldest first, so the surplus is cut from the front: with 51 entries, exactly the
    // first is erased.
    if (policy.decisions.size() > kMaxUpdateDecisions)
        policy.decisions.erase(policy.decisions.begin(),
                               policy.decisions.end() - static_cast<std::ptrdiff_t>(kMaxUpdateDecisions));
}

Result<Json> set_update_policy(const fs::path& home, const Json& request, std::string_view by, int64_t now_ms) {
    // Runs inside update_policy_modify, under its lock. It may assign members as it goes, because
    // a later failure discards the whole edited copy: a good channel followed by a bad window
    // saves neither.
    auto change = [&](UpdatePolicy& p) -> Result<void> {
        const Json req = request.is_object() ? request : Json::object();
        if (auto c = json_str(req, "channel")) {
            const std::string word = to_lower_ascii(trim(*c));
            if (!known_channel(word))
                return failf("unknown channel {} — expected one of {}", word, fmt::join(kChannels, ", "));
            p.channel = word;
        }
        if (auto a = json_str(req, "auto")) {
            auto mode = update_auto_mode_parse(*a);
            if (!mode) return failf("unknown auto mode {} — expected off | security_only | all", *a);
            p.auto_mode = *mode;
        }
        // Looked up by presence, since absence and null differ here: {} keeps the current window,
        // while {"window": null} or a blank text clears it. The pin below follows the same rule.
        if (auto it = req.find("window"); it != req.end()) {
            const std::string text = it->is_string() ? std::string(trim(it->get<std::string>())) : std::string();
            if (text.empty()) {
                p.window.reset();
            } else {
                auto w = update_window_parse(text);
                if (!w) return failf("unparseable window {} — expected HH:MM-HH:MM", text);
                p.window = *w;
            }
        }
        if (auto it = req.find("pin"); it != req.end()) {
            const std::string text = it->is_string() ? std::string(trim(it->get<std::string>())) : std::string();
            if (text.empty()) p.pin.reset();
            else p.pin = text;
        }
        if (auto e = json_bool(req, "emergencyAutoApply")) p.emergencyAutoApply = *e;
        return {};
    };
    auto saved = update_policy_modify(home, change, [](std::string_view why) {
        return fmt::format("could not save the policy: {}", why);
    });
    if (!saved) return fail(saved.error());
    Json reply = Json::object();
    reply["ok"] = true;
    reply["policy"] = update_policy_view(*saved);
    // The caller's name and the time go into the reply alone; the stored policy does not record
    // who changed it.
    reply["by"] = by;
    reply["at"] = iso_utc_from_ms(now_ms);
    return reply;
}

}  // namespace tarn::update
