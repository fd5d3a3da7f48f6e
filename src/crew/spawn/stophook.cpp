#include "crew/spawn/stophook.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/scriptfile.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

// Every path the script writes is under CREW_DIR; every error of a command it runs is silenced, and
// every way out is `exit 0`, because a Stop hook that fails keeps the agent going.
constexpr std::string_view kStopHookTemplate = R"HOOK(#!/bin/sh
# tarnkit-crew-stophook — installed by `tarn feature start --report-on-stop` (#1138).
# Fires each time this crew child's agent stops, and sends its lead ONE line saying where the
# child stands (the detail goes to a file beside this script). It always exits 0: a Stop hook
# that exits non-zero keeps the agent going. No credential is stored here; `tarn` uses this
# machine's own login.
LEAD=@@LEAD@@
CREW_DIR=@@CREW_DIR@@

say() {
  printf '%s %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ' 2>/dev/null)" "$1" >>"$CREW_DIR/@@LOG@@" 2>/dev/null
  printf 'crew stop hook: %s\n' "$1" >&2
}

payload=$(cat 2>/dev/null | tr -d ' \t\n\r' 2>/dev/null)
case "$payload" in
  *'"stop_hook_active":true'*) exit 0 ;;
esac

child=${TARNKIT_SESSION_ID:-unknown-session}
branch=$(git rev-parse --abbrev-ref HEAD 2>/dev/null)
[ -n "$branch" ] || branch='?'
sha=$(git rev-parse --short HEAD 2>/dev/null)
[ -n "$sha" ] || sha='?'
dirty=$(git status --porcelain --untracked-files=all --ignore-submodules=none 2>/dev/null | wc -l | tr -d ' ')
[ -n "$dirty" ] || dirty=0
upstream=$(git rev-parse --abbrev-ref --symbolic-full-name '@{u}' 2>/dev/null)
if [ -n "$upstream" ]; then
  unpushed=$(git log --oneline "$upstream..HEAD" 2>/dev/null | wc -l | tr -d ' ')
else
  unpushed=no-upstream
fi

{
  printf '# %s stopped\n\n' "$child"
  printf -- '- branch: %s\n- head: %s\n- uncommitted: %s\n- unpushed: %s\n\n' "$branch" "$sha" "$dirty" "$unpushed"
  printf '## uncommitted\n\n```\n'
  git status --porcelain --untracked-files=all --ignore-submodules=none 2>/dev/null
  printf '```\n\n## recent commits\n\n```\n'
  git log --oneline -10 2>/dev/null
  printf '```\n'
} >"$CREW_DIR/@@DETAIL@@" 2>/dev/null

line="crew child $child stopped - branch $branch @ $sha, $dirty uncommitted, $unpushed unpushed. Detail: $CREW_DIR/@@DETAIL@@"

if ! command -v tarn >/dev/null 2>&1; then
  say "DISCARDED the stop report for $child - 'tarn' is not on PATH in the hook environment, so the lead was NOT told. The report is at $CREW_DIR/@@DETAIL@@."
  exit 0
fi

tarn session send "$LEAD" "$line" >"$CREW_DIR/.stop-send.out" 2>&1 </dev/null &
pid=$!
ticks=0
while [ "$ticks" -lt @@TICKS@@ ] && kill -0 "$pid" 2>/dev/null; do
  sleep 0.5
  ticks=$((ticks + 1))
done
if kill -0 "$pid" 2>/dev/null; then
  kill "$pid" 2>/dev/null
  say "DISCARDED the stop report for $child - 'tarn session send $LEAD' did not return within @@BUDGET@@s and was stopped. The lead was NOT told. The report is at $CREW_DIR/@@DETAIL@@."
  exit 0
fi
wait "$pid" 2>/dev/null
rc=$?
if [ "$rc" -ne 0 ]; then
  say "DISCARDED the stop report for $child - 'tarn session send $LEAD' exited $rc. The lead was NOT told. Its output is in $CREW_DIR/.stop-send.out and the report is at $CREW_DIR/@@DETAIL@@."
fi
exit 0
)HOOK";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

Result<void> write_stop_entry(const fs::path& settings, const std::string& command) {
    // The child's checkout may carry this file: read it as the repository's, bounded.
    auto current = plat::read_untrusted_file(settings, 4u << 20);
    if (!current) return fail(current.error());
    auto doc = stophook::settings_with_stop(*current, command, settings);
    if (!doc) return fail(doc.error());
    return plat::write_private_file_atomic(settings, *doc);
}

}  // namespace

fs::path crew_dir(const fs::path& folder) { return folder / ".claude" / "crew"; }

namespace stophook {

bool on_stop(bool silent_on_stop) { return !silent_on_stop; }

std::string script_text(std::string_view lead, const fs::path& crew) {
    std::string s(kStopHookTemplate);
    // The @@…@@ words of the template hold no text a filled value could bring, so the order is safe.
    replace_all(s, "@@LEAD@@", shell_single_quote(lead));
    replace_all(s, "@@CREW_DIR@@", shell_single_quote(crew.string()));
    replace_all(s, "@@DETAIL@@", DETAIL_NAME);
    replace_all(s, "@@LOG@@", LOG_NAME);
    replace_all(s, "@@TICKS@@", std::to_string(kTicks));
    replace_all(s, "@@BUDGET@@", std::to_string(kBudgetSecs));
    return s;
}

Result<std::string> settings_with_stop(const std::optional<std::string>& current, std::string_view command,
                                       const fs::path& settings_path) {
    Json doc = Json::object();
    if (current && !trim(*current).empty()) {
        auto parsed = json_parse(*current);
        if (!parsed)
            return failf("{} already exists and is not valid JSON ({}) - refusing to overwrite it",
                         settings_path.string(), parsed.error().message);
        doc = std::move(*parsed);
    }
    if (!doc.is_object()) return failf("settings.local.json is not a JSON object - refusing to overwrite it");
    if (!doc.contains("hooks")) doc["hooks"] = Json::object();
    Json& hooks = doc["hooks"];
    if (!hooks.is_object()) return failf("settings.local.json has a non-object \"hooks\" - refusing to overwrite it");
    if (!hooks.contains("Stop")) hooks["Stop"] = Json::array();
    Json& stop = hooks["Stop"];
    if (!stop.is_array()) return failf("settings.local.json has a non-array \"hooks.Stop\" - refusing to overwrite it");
    Json kept = Json::array();
    for (const auto& e : stop)
        if (json_compact(e).find(command) == std::string::npos) kept.push_back(e);
    Json inner = Json::object();
    inner["type"] = "command";
    inner["command"] = std::string(command);
    Json entry = Json::object();
    entry["hooks"] = Json::array({inner});
    kept.push_back(std::move(entry));
    stop = std::move(kept);
    return json_pretty(doc) + "\n";
}

Armed arm(const fs::path& child_dir, std::string_view lead, bool on) {
    Armed a;
    if (!on) return a;
    if (child_dir.empty()) {
        a.notes.emplace_back("stop hook NOT installed: no child directory to install it into. This child will not "
                             "report when it stops.");
        return a;
    }
    const fs::path crew = crew_dir(child_dir);
    const fs::path script = crew / SCRIPT_NAME;
    // Agents run a hook command through a shell, so a path with a blank or a quote is one word.
    const std::string command = shell_word(script.string());
    auto failed = [&](const std::string& why) {
        a.notes.push_back(fmt::format("stop hook NOT installed in {}: {}. This child will not report when it stops.",
                                      child_dir.string(), why));
        return a;
    };
    std::error_code ec;
    fs::create_directories(crew, ec);
    if (ec) return failed(fmt::format("could not create {}: {}", crew.string(), ec.message()));
    if (auto w = plat::write_private_file_atomic(crew / ".gitignore", "*\n"); !w) return failed(w.error().message);
    if (auto w = plat::write_executable_file_atomic(script, script_text(lead, crew)); !w) return failed(w.error().message);
    if (auto w = write_stop_entry(child_dir / ".claude" / "settings.local.json", command); !w)
        return failed(w.error().message);
    a.script = script;
    a.installed = true;
    return a;
}

}  // namespace stophook
}  // namespace tarn::crew
