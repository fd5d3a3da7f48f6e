/*
 * Holds the fixed table of agent runtimes and the helpers that installing, probing and reporting
 * build on. Table rows become addresses and shell command lines, while two JSON files in the state
 * directory keep the chosen ids and the last install attempt; content that cannot be read there
 * counts as empty, not as an error. The PATH helpers search and widen the PATH kept for child
 * processes, so a widening is seen by the look-ups that follow it. The rest are text helpers that
 * cut program output down, pick a version out of it, compare versions and word a refusal over
 * node.
 */
#include "skills/harness/harness.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/shellquote.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;

namespace {

// Row order is visible to users: the id list, split_install_names and the report all walk this
// table. The fields are positional, the last two being needs_node and retry_into_user_prefix. A
// new row also needs its own branch in harness_install_line, whose last return serves whatever id
// is neither claude nor codex.
constexpr std::array<Harness, 3> kHarnesses = {{
    {LatestKind::plain_text, "/claude-code-releases/latest", "claude", "claude", "--version", "2.1.294", false, false},
    {LatestKind::npm_registry, "/@openai/codex/latest", "codex", "codex", "--version", "0.161.0", true, true},
    {LatestKind::npm_registry, "/@mariozechner/pi-coding-agent/latest", "pi", "pi", "--version", "1.1.0", true, true},
}};

// The state files are this user's own, but a link or a huge file there must still not be followed
// or swallowed whole.
constexpr size_t kStateFileMax = 4 * 1024 * 1024;

std::optional<Json> read_json_file(const fs::path& path) {
    auto text = plat::read_untrusted_file(path, kStateFileMax);
    // A failed read and a read that yields no text both end as nothing, so callers cannot tell a
    // missing file from an unreadable one and treat both as "no data".
    if (!text || !*text) return std::nullopt;
    auto parsed = json_parse(**text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

bool is_dir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Equal as paths, component by component ("/a/b/" and "/a//b" are the same directory).
bool same_path(const std::string& a, const std::string& b) {
    // Normalising keeps a trailing slash, so "/a/b" and "/a/b/" still differ after it. Appending
    // an empty component gives both sides that slash and makes them equal. The comparison is on
    // text alone: links are not resolved.
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal() ||
           (fs::path(a).lexically_normal() / "") == (fs::path(b).lexically_normal() / "");
}

}  // namespace

const std::string_view kInterruptedDetail =
    "the install was interrupted — the daemon it was running under stopped before it finished, so the outcome "
    "was never recorded. Run it again.";

std::span<const Harness> harnesses() { return kHarnesses; }

// The pointer goes into the constant table, so it stays valid for the life of the process and is
// never freed.
const Harness* harness_by_id(std::string_view id) {
    for (const Harness& h : kHarnesses)
        if (h.id == id) return &h;
    return nullptr;
}

std::string harness_ids_text() {
    std::string out;
    for (const Harness& h : kHarnesses) {
        if (!out.empty()) out += ", ";
        out += h.id;
    }
    return out;
}

std::string vendor_url(std::string_view https_base, std::string_view path) {
    auto base = env_var("TARN_VENDOR_BASE");
    if (base && !base->empty()) {
        // Trailing slashes go because each path brings its own leading one; without this a base
        // ending in "/" joined to "/install.sh" would hold two.
        std::string b = *base;
        while (!b.empty() && b.back() == '/') b.pop_back();
        return b + std::string(path);
    }
    // An override that is set but empty counts as unset and lands here.
    return std::string(https_base) + std::string(path);
}

std::string claude_installer_url() { return vendor_url("https://claude.ai", "/install.sh"); }

std::string harness_latest_url(const Harness& h, std::string_view npm_registry) {
    if (h.latest_kind == LatestKind::plain_text)
        return vendor_url("https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819",
                          h.latest_path);
    std::string base(npm_registry);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The override wins over the npm registry. The empty base passed here is never used, since
    // vendor_url sees the same non-empty variable.
    if (auto vendor = env_var("TARN_VENDOR_BASE"); vendor && !vendor->empty()) return vendor_url("", h.latest_path);
    return base + std::string(h.latest_path);
}

std::string harness_install_line(const Harness& h) {
    // The exit status is saved in `s` before the temporary file is removed, otherwise rm's success
    // would hide a failed download or script. When curl fails, bash is skipped and `s` holds
    // curl's status. The address is quoted because its base can come from the environment.
    if (h.id == "claude")
        return fmt::format(
            "f=$(mktemp) && curl --proto =https -fsSL -o \"$f\" {} && bash \"$f\"; s=$?; rm -f \"$f\"; exit $s",
            shell_single_quote(claude_installer_url()));
    if (h.id == "codex") return "npm install -g @openai/codex";
    return "npm install -g @mariozechner/pi-coding-agent";
}

std::vector<std::string> harness_selection_read(const fs::path& state_dir) {
    std::vector<std::string> ids;
    auto doc = read_json_file(state_dir / "agent-harnesses.json");
    if (!doc || !doc->is_object()) return ids;
    auto it = doc->find("ids");
    if (it == doc->end() || !it->is_array()) return ids;
    // The ids are not checked against the table: unknown names and repeats pass through, so a
    // caller has to compare them itself.
    for (const auto& v : *it)
        if (v.is_string()) ids.push_back(v.get<std::string>());
    return ids;
}

fs::path harness_status_path(const fs::path& state_dir) { return state_dir / "agent-harness-status.json"; }

Json harness_status_read(const fs::path& state_dir) {
    auto doc = read_json_file(harness_status_path(state_dir));
    if (!doc || !doc->is_object()) return Json::object();
    return std::move(*doc);
}

void harness_status_write(const fs::path& state_dir, std::string_view id, const Json& entry) {
    const fs::path path = harness_status_path(state_dir);
    Result<void> done;
    // The directory is made first, as the first install on a computer may find no state directory.
    if (auto made = plat::create_missing_dirs(state_dir); !made) done = fail(made.error());
    else
        done = plat::shared_file_update(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
            // The merge starts from the content handed to this callback, not from an earlier read,
            // so another process's member survives: a file holding "codex" written with id "pi"
            // ends with both. Content that is absent or not a JSON object is replaced by a fresh
            // object, so the new entry is still recorded.
            Json doc = Json::object();
            if (current)
                if (auto parsed = json_parse(*current); parsed && parsed->is_object()) doc = std::move(*parsed);
            doc[std::string(id)] = entry;
            return json_pretty(doc);
        });
    if (!done)
        plat::print_err(fmt::format("[tarnkit:harness] could not record the install outcome to {}: {}\n", path.string(),
                                    done.error().message));
}

// Changes nothing on disk; only the returned copy differs. With `at` 1,000,000, a `now` of
// 2,799,999 gives an age of 1,799,999 and the entry comes back as it is, while 2,800,000 reaches
// the limit and shows "failed".
Json harness_status_view(const Json& entry, uint64_t now) {
    if (!entry.is_object()) return entry;
    auto state = entry.find("state");
    if (state == entry.end() || !state->is_string() || state->get<std::string>() != "installing") return entry;
    uint64_t at = 0;
    // A missing, non-integer, zero or negative time leaves `at` at 0, which makes the age equal to
    // `now` and so far past the limit for any present-day clock.
    if (auto a = entry.find("at"); a != entry.end() && a->is_number_integer() && a->get<int64_t>() > 0)
        at = a->get<uint64_t>();
    // An `at` ahead of `now`, as after the clock was set back, counts as age 0; plain unsigned
    // subtraction would wrap to a huge age and fail a running install.
    const uint64_t age = now > at ? now - at : 0;
    if (age < kInstallingStaleMs) return entry;
    Json out = Json::object();
    out["state"] = "failed";
    out["detail"] = std::string(kInterruptedDetail);
    out["at"] = at;
    auto src = entry.find("source");
    out["source"] = src != entry.end() ? *src : Json(nullptr);
    return out;
}

// Walking the table instead of the names gives both the order and the single mention: {"pi",
// "foo", "claude", "pi", "foo"} becomes {claude, pi} and {"foo"}.
std::pair<std::vector<const Harness*>, std::vector<std::string>> split_install_names(
    const std::vector<std::string>& names) {
    std::pair<std::vector<const Harness*>, std::vector<std::string>> out;
    for (const Harness& h : kHarnesses)
        if (std::find(names.begin(), names.end(), h.id) != names.end()) out.first.push_back(&h);
    for (const auto& n : names) {
        if (harness_by_id(n)) continue;
        if (std::find(out.second.begin(), out.second.end(), n) == out.second.end()) out.second.push_back(n);
    }
    return out;
}

std::vector<std::string> path_entries(std::string_view path) {
    std::vector<std::string> out;
    for (;;) {
        auto colon = path.find(':');
        // Without a colon the length is npos, which takes the rest of the text. "/a::/b" yields
        // "/a" and "/b"; a trailing colon costs one more round that finds an empty entry and drops
        // it.
        auto dir = path.substr(0, colon);
        if (!dir.empty()) out.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return out;
}

std::optional<fs::path> find_on_path(std::string_view name, const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    // The PATH is rebuilt from its non-empty entries so that the program search never sees an
    // empty one. A PATH such as "::" leaves nothing and finds nothing.
    std::string joined;
    for (const auto& d : path_entries(*path)) {
        if (!joined.empty()) joined += ':';
        joined += d;
    }
    if (joined.empty()) return std::nullopt;
    return plat::find_program(name, joined);
}

std::optional<fs::path> harness_find_on_path(std::string_view name) { return find_on_path(name, plat::process_path()); }

// Safe to repeat: directories added by an earlier call are found on the PATH and skipped. It is
// worth repeating after an install, because only directories that exist by then are added.
std::vector<std::string> agent_spawn_path() {
    std::vector<std::string> added;
    auto home = env_var("HOME");
    if (!home || home->empty()) return added;
    auto current = plat::process_path();
    std::vector<std::string> entries = current ? path_entries(*current) : std::vector<std::string>{};
    std::vector<std::string> candidates;
    for (const char* sub : {".local/bin", "bin", ".bun/bin", ".deno/bin", ".cargo/bin"})
        candidates.push_back((fs::path(*home) / sub).string());
    candidates.push_back("/opt/homebrew/bin");
    candidates.push_back("/usr/local/bin");
    for (const auto& c : candidates) {
        if (!is_dir(c)) continue;
        bool present = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return same_path(e, c); });
        if (present) continue;
        // The candidate joins the compared entries too, so two candidates naming one directory are
        // added once: with HOME set to /usr/local, its "bin" and the fixed /usr/local/bin
        // coincide. Appending at the end lets the user's own entries win a look-up.
        entries.push_back(c);
        added.push_back(c);
    }
    if (added.empty()) return added;
    std::string joined, list;
    for (const auto& e : entries) joined += (joined.empty() ? "" : ":") + e;
    for (const auto& a : added) list += (list.empty() ? "" : ", ") + a;
    plat::print_err(fmt::format(
        "[tarnkit:path] appended {} to PATH — an agent CLI installed there (e.g. Claude Code's ~/.local/bin) is "
        "invisible to a daemon otherwise, since no login shell ever runs for one\n",
        list));
    plat::process_path_set(std::move(joined));
    return added;
}

std::string output_excerpt(std::string_view out, std::string_view err) {
    std::string text{trim(utf8_lossy(err))};
    if (text.empty()) text = std::string(trim(utf8_lossy(out)));
    std::string joined;
    // Walking bytes is enough, since a line feed byte never occurs inside a longer UTF-8 sequence.
    for (char c : text) {
        if (c == '\n') joined += " ⏎ ";
        else joined += c;
    }
    const size_t n = utf8_length(joined);
    if (n <= 400) return joined;
    // The last 400 characters: skip the first n - 400.
    std::string_view rest = joined;
    // Counted in characters, not bytes, so no sequence is cut in half. With n at 450 the first 50
    // go, and the result is 401 characters with the leading "…".
    size_t skip = n - 400;
    while (skip > 0 && !rest.empty()) {
        size_t step = utf8_prefix(rest, 1).size();
        // A step of 0 still advances one byte, so the loop always moves on.
        rest.remove_prefix(step == 0 ? 1 : step);
        --skip;
    }
    return "…" + std::string(rest);
}

std::optional<std::string> version_token(std::string_view text) {
    auto keep = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
               c == '-';
    };
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        std::string_view w = text.substr(i, j - i);
        while (!w.empty() && !keep(w.front())) w.remove_prefix(1);
        while (!w.empty() && !keep(w.back())) w.remove_suffix(1);
        // In "codex-cli 0.161.0" the first word fails on its leading letter and the second is
        // returned. "(1.2.3)," is stripped to "1.2.3", but "v1.2.3" is passed over because "v" is
        // a kept character and not a digit.
        if (!w.empty() && w.front() >= '0' && w.front() <= '9' && w.find('.') != std::string_view::npos)
            return std::string(w);
        i = j;
    }
    return std::nullopt;
}

std::optional<unsigned> node_major(std::string_view text) {
    std::string_view t = trim(text);
    // version_token rejects a word that starts with "v", so one is removed first. An answer
    // without a dot, such as "v20", gives nothing.
    if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    auto tok = version_token(t);
    if (!tok) return std::nullopt;
    auto major = parse_u64_decimal(std::string_view(*tok).substr(0, tok->find('.')));
    if (!major || *major > 0xffffffffu) return std::nullopt;
    return static_cast<unsigned>(*major);
}

int version_compare(std::string_view a, std::string_view b) {
    struct Side {
        std::vector<uint64_t> parts;
        bool pre = false;
    };
    auto norm = [](std::string_view s) {
        Side side;
        s = trim(s);
        while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
        // Build metadata is cut before the dash is looked for, since it may hold a dash itself:
        // "1.0.0+a-b" must not count as a pre-release.
        s = s.substr(0, s.find('+'));
        auto dash = s.find('-');
        side.pre = dash != std::string_view::npos;
        std::string_view core = s.substr(0, dash);
        for (;;) {
            auto dot = core.find('.');
            auto n = parse_u64_decimal(core.substr(0, dot));
            // A part that is not a plain decimal number counts as 0, so odd input compares low
            // instead of failing.
            side.parts.push_back(n.value_or(0));
            if (dot == std::string_view::npos) break;
            core.remove_prefix(dot + 1);
        }
        return side;
    };
    Side x = norm(a), y = norm(b);
    const size_t n = std::max(x.parts.size(), y.parts.size());
    for (size_t i = 0; i < n; ++i) {
        // The shorter side is padded with zeros, making "1.2" equal to "1.2.0". For "v1.2.0-rc.1"
        // against "1.2" the numbers tie and the pre-release flag decides: -1. Two pre-releases of
        // the same numbers compare as 0.
        uint64_t p = i < x.parts.size() ? x.parts[i] : 0, q = i < y.parts.size() ? y.parts[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    if (x.pre != y.pre) return x.pre ? -1 : 1;
    return 0;
}

std::optional<std::string> node_requirement_note(const Harness& h, std::optional<unsigned> major) {
    if (!h.needs_node) return std::nullopt;
    if (!major)
        return fmt::format(
            "this computer has no `node` on PATH, and `{}` is delivered by npm. Install node {} or newer, then run "
            "this again — or use `claude`, whose installer ships a self-contained binary and needs no node at all. "
            "(`--force` attempts it anyway.)",
            h.id, kMinNodeMajor);
    // The limit is inclusive: 20 passes, 19 is refused.
    if (*major >= kMinNodeMajor) return std::nullopt;
    std::string_view era = *major <= 11   ? " — node 10 and 11 are from 2019"
                           : *major <= 15 ? " — that line is from 2020"
                           : *major <= 17 ? " — that line is from 2021"
                                          : "";
    return fmt::format(
        "this computer's `node` is v{}{}, and `{}` needs node {} or newer. Nothing was installed. Upgrade node on "
        "this computer, or use `claude`, whose installer ships a self-contained binary and needs no node at all. "
        "(`--force` attempts it anyway, and npm will refuse it.)",
        *major, era, h.id, kMinNodeMajor);
}

}  // namespace tarn::skills
