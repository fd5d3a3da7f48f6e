/*
 * Converts an issue between its struct, its file text and the JSON for callers. issue_render and
 * issue_to_json both walk kIssueKeys and fetch values through issue_field_json, while issue_parse
 * reads the same keys back by name. A new field therefore has to be added to the key list, to
 * issue_field_json and to issue_parse, or it is lost on the next read and write. Parsing also
 * brings status words to their stored form, which lets other code compare them exactly.
 */
#include "issue/storage/record.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace tarn::issue {

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Anything but a JSON string, null included, counts as absent, so the defaults in issue_parse
// apply to it.
std::optional<std::string> text_of(const Json* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

}  // namespace

// Absent optional values become null, so their keys still appear in the output.
Json issue_field_json(const Issue& i, std::string_view key) {
    if (key == "id") return i.id;
    if (key == "title") return i.title;
    if (key == "status") return i.status;
    if (key == "scope") return i.scope;
    if (key == "labels") return Json(i.labels);
    if (key == "verify") return i.verify ? *i.verify : Json();
    if (key == "disposition") return i.disposition;
    if (key == "triaged") return i.triaged;
    if (key == "branch") return opt_text(i.branch);
    if (key == "session") return opt_text(i.session);
    if (key == "owner") return opt_text(i.owner);
    if (key == "original") return opt_text(i.original);
    if (key == "created") return i.created;
    if (key == "closed") return opt_text(i.closed);
    if (key == "closed_by") return opt_text(i.closed_by);
    if (key == "closed_via") return opt_text(i.closed_via);
    if (key == "question") return i.question ? *i.question : Json();
    if (key == "answer") return opt_text(i.answer);
    if (key == "blocked") return opt_text(i.blocked);
    if (key == "revisions") {
        Json a = Json::array();
        for (const Json& r : i.revisions) a.push_back(r);
        return a;
    }
    return Json();
}

// Compact JSON escapes newlines, which keeps each value on the one line that issue_parse expects.
// A value that cannot be serialized is written as null.
std::string issue_render(const Issue& i) {
    std::string out = "---\n";
    for (std::string_view key : kIssueKeys) {
        if (key == "revisions" && i.revisions.empty()) continue;
        auto text = json_compact_strict(issue_field_json(i, key));
        out += fmt::format("{}: {}\n", key, text ? *text : "null");
    }
    out += "---\n";
    if (i.body) {
        // Trailing blanks are replaced by a single newline, so repeated reads and writes do not
        // make the file grow.
        out += trim_end(*i.body);
        out += '\n';
    }
    return out;
}

// Reads leniently: only the opening line and the `id` key are required. Lines without a colon and
// space are skipped, and a repeated key takes its last value.
std::optional<Issue> issue_parse(std::string_view text) {
    std::vector<std::string> lines = split(text, '\n');
    for (std::string& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    if (lines.empty() || trim(lines[0]) != "---") return std::nullopt;
    Json head = Json::object();
    size_t n = 1;
    bool closed = false;
    for (; n < lines.size(); ++n) {
        if (trim(lines[n]) == "---") {
            closed = true;
            ++n;
            break;
        }
        const std::string& line = lines[n];
        // Splits at the first colon and space only, so `title: "a: b"` keeps its whole value.
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string key(trim(std::string_view(line).substr(0, colon)));
        const std::string_view raw = trim(std::string_view(line).substr(colon + 2));
        auto parsed = json_parse(raw);
        // Text that is not JSON is kept as a plain string, so a hand-written `title: Fix login`
        // still reads.
        head[key] = parsed ? std::move(*parsed) : Json(std::string(raw));
    }
    if (!head.contains("id")) return std::nullopt;
    auto get = [&](std::string_view k) -> const Json* {
        auto it = head.find(std::string(k));
        return it == head.end() ? nullptr : &*it;
    };
    Issue i;
    i.id = text_of(get("id")).value_or("");
    i.title = text_of(get("title")).value_or("");
    // Aliases are folded, so `done` becomes `archived`; an unknown word is kept as it stands.
    i.status = issue_status_normalize(text_of(get("status")).value_or("ready"));
    i.scope = text_of(get("scope")).value_or("session");
    if (const Json* l = get("labels"); l && l->is_array())
        for (const Json& e : *l)
            if (e.is_string()) i.labels.push_back(e.get<std::string>());
    if (const Json* v = get("verify"); v && !v->is_null()) i.verify = *v;
    // Any value other than `crew`, a missing one included, reads as `inline`.
    i.disposition = text_of(get("disposition")) == "crew" ? "crew" : "inline";
    if (const Json* t = get("triaged"); t && t->is_boolean()) i.triaged = t->get<bool>();
    i.branch = text_of(get("branch"));
    i.session = text_of(get("session"));
    i.owner = text_of(get("owner"));
    i.original = text_of(get("original"));
    // Without a stored stamp the time of reading is used, so two reads of such a text can differ.
    i.created = text_of(get("created")).value_or(now_iso());
    i.closed = text_of(get("closed"));
    i.closed_by = text_of(get("closed_by"));
    i.closed_via = text_of(get("closed_via"));
    if (const Json* q = get("question"); q && q->is_object()) i.question = *q;
    if (auto a = text_of(get("answer"))) {
        const std::string_view t = trim(*a);
        if (!t.empty()) i.answer = std::string(t);
    }
    i.blocked = text_of(get("blocked"));
    if (const Json* r = get("revisions"); r && r->is_array())
        for (const Json& e : *r) i.revisions.push_back(e);
    // Without a closing line there is no body. The header loop stopped at the first closing line,
    // so later `---` lines, such as those from followup_body, stay body text. A blank body counts
    // as absent.
    if (closed && n < lines.size()) {
        std::string body;
        for (size_t k = n; k < lines.size(); ++k) {
            if (k > n) body += '\n';
            body += lines[k];
        }
        const std::string_view t = trim(body);
        if (!t.empty()) i.body = std::string(t);
    }
    return i;
}

// Here `revisions` is a number, not the array the file holds; the array itself goes out under
// `revisionBodies`.
Json issue_to_json(const Issue& i, bool full) {
    Json out = Json::object();
    for (std::string_view key : kIssueKeys)
        out[std::string(key)] = key == "revisions" ? Json(i.revisions.size()) : issue_field_json(i, key);
    if (full) {
        if (i.body) out["body"] = *i.body;
        if (!i.revisions.empty()) out["revisionBodies"] = issue_field_json(i, "revisions");
    }
    return out;
}

// Words are matched exactly, case included. list_filter_word, issue_parse and issue_is_open share
// this table, so a new alias takes effect in all of them.
std::optional<std::string> issue_status_word(std::string_view w) {
    if (w == "ready" || w == "reopen" || w == "backlog") return "ready";
    if (w == "in_progress" || w == "work" || w == "start") return "in_progress";
    if (w == "paused") return "paused";
    if (w == "archived" || w == "archive" || w == "close" || w == "done") return "archived";
    return std::nullopt;
}

std::string issue_status_normalize(std::string_view w) { return issue_status_word(w).value_or(std::string(w)); }

// An unknown status counts as open, so such an issue is not mistaken for a finished one.
bool issue_is_open(std::string_view s) {
    const std::string n = issue_status_normalize(s);
    return n != "archived" && n != "paused";
}

std::string now_iso() { return utc_timestamp_at_ms(now_ms()); }

std::optional<std::string> issue_id_word(std::string_view id) {
    if (id.empty()) return std::nullopt;
    bool digits = true;
    for (char c : id) {
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (!word) return std::nullopt;
        digits = digits && c >= '0' && c <= '9';
    }
    std::string out(id);
    // `7` becomes `0007`, while `12345` and `7a` stay as they are.
    if (digits && out.size() < 4) out.insert(0, 4 - out.size(), '0');
    return out;
}

// Trimming the old body keeps the spacing the same however many follow-ups are added. Without a
// body the block starts with two newlines, which issue_parse trims on the next read.
std::string followup_body(const std::optional<std::string>& body, std::string_view text, std::string_view stamp) {
    const std::string_view before = body ? trim_end(*body) : std::string_view();
    return fmt::format("{}\n\n---\n**Follow-up · {}**\n\n{}", before, stamp, trim(text));
}

}  // namespace tarn::issue
