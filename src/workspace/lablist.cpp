/*
 * Renders a gathered board as terminal text or JSON, and runs the two commands that print it. Each
 * command gathers first, then either builds the JSON form or assembles text that passes through
 * terminal_safe on its way out. A small table ties a kind to its heading and JSON member, and the
 * section renderer and the member lookup both go through it. A kind marked failed on the board is
 * shown as unknown instead of empty, which is why the count and placeholder code asks about
 * failure as well as rows. The renderers work from the board alone and keep no state.
 */
#include "workspace/lablist.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "workspace/labref.hpp"

namespace tarn::workspace {

namespace {

// Takes the place of `(none)` when a kind has no rows and is marked failed.
constexpr std::string_view kNoAnswerLine =
    "  (could not tell — its source did not answer; see \"Not answered\" below)";
constexpr std::string_view kPinHint = " — `tarn lab pin <file> --as <name>` puts the first one here";
constexpr std::string_view kRefsNote =
    "Refs are addresses, not secrets — paste one to a peer. Resolve with `tarn lab get <ref>`.";

// The kind word as refs use it, the title of its text section, and its key in the board's JSON.
struct KindRow {
    std::string_view kind, heading, member;
};
// The member names repeat the keys that lab_board_json writes, because lab_ls_command picks its
// array by them. Changing a key in one place only would make `ls --json` print an empty array for
// that kind.
constexpr KindRow kKindRows[] = {
    {"node", "Nodes", "nodes"},          {"session", "Sessions", "sessions"}, {"service", "Services", "services"},
    {"mount", "Served URLs", "mounts"}, {"art", "Artifacts", "artifacts"},   {"pin", "Pinned", "pins"},
};

// Null for an unknown kind, which lab_markdown turns into empty text and lab_board_member into an
// empty view.
const KindRow* row_of(std::string_view kind) {
    for (const KindRow& r : kKindRows)
        if (r.kind == kind) return &r;
    return nullptr;
}

// Padded with blanks on the right to `width` characters; a longer value is left whole. Counted in
// characters, not bytes, so a name with accents lines up with its neighbours.
std::string pad(std::string_view value, size_t width) {
    std::string out(value);
    const size_t len = utf8_length(value);
    // The lengths are unsigned, so the test must come before the subtraction: a value longer than
    // the column would otherwise wrap to a huge count. "café" is five bytes but four characters,
    // so a width of 8 adds four blanks.
    if (len < width) out.append(width - len, ' ');
    return out;
}

// Keeps a column filled when its value is missing, so the columns after it stay in place.
std::string or_dash(std::string_view value) { return value.empty() ? "-" : std::string(value); }

std::string joined(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

// The string at a path of members, or nothing when a step is missing or not of its type.
std::optional<std::string> str_at(const Json& j, std::initializer_list<std::string_view> path) {
    const Json* at = &j;
    size_t step = 0;
    for (std::string_view key : path) {
        // Only the last key is read as a string; the ones before it must lead to objects. For
        // metadata, summary, text the first two steps descend and the third returns.
        if (++step == path.size()) return json_str(*at, key);
        at = json_obj(*at, key);
        if (!at) return std::nullopt;
    }
    return std::nullopt;
}

// The first non-empty of the candidates, else empty.
std::string first_of(std::initializer_list<std::optional<std::string>> candidates) {
    // An empty string counts as missing, so a session with an empty handle still falls back to its
    // id.
    for (const auto& c : candidates)
        if (c && !c->empty()) return *c;
    return {};
}

// The handle when there is one, else the session id, else empty. lab_session_matches accepts both
// forms, so a label shown in a ref can be resolved again.
std::string session_label(const Json& session) {
    return first_of({str_at(session, {"metadata", "handle"}), json_str(session, "sessionId")});
}

// Only a literal true counts: a missing member, or a value such as 1 or "true", makes the session
// idle. The type is tested before the value is read as a boolean.
bool is_active(const Json& session) {
    auto it = session.is_object() ? session.find("active") : session.end();
    return session.is_object() && it != session.end() && it->is_boolean() && it->get<bool>();
}

// A failed kind may still hold rows, from the nodes that did answer, so this is a separate
// question from whether the list is empty.
bool failed(const LabBoard& board, std::string_view kind) {
    return std::ranges::find(board.failed, kind) != board.failed.end();
}

// Counts the rows that were read, whether or not the kind failed; lab_count_text is the one that
// hides an incomplete number.
size_t count_of(const LabBoard& board, std::string_view kind) {
    if (kind == "node") return board.nodes.size();
    if (kind == "session") return board.sessions.size();
    if (kind == "service") return board.services.size();
    if (kind == "mount") return board.mounts.size();
    if (kind == "art") return board.artifacts.size();
    if (kind == "pin") return board.pins.size();
    return 0;
}

// The array a service's schema lists its methods in, when it lists them.
const Json* service_methods(const Json& service) {
    // The schema is either the method array itself or an object holding it under `methods`. Null
    // means no list was given, which is not the same as an empty list: that one is shown as "0
    // methods".
    auto it = service.is_object() ? service.find("schema") : service.end();
    if (!service.is_object() || it == service.end()) return nullptr;
    if (it->is_array()) return &*it;
    return json_arr(*it, "methods");
}

void node_lines(const LabNode& n, std::vector<std::string>& lines) {
    lines.push_back(fmt::format("  @node/{} {} {} {}", pad(n.name, 24), pad(n.kind, 8), pad(or_dash(n.presence), 9),
                                joined(n.planes)));
    // A single part would only repeat the node's own line, so the breakdown starts at two parts.
    if (n.parts.size() < 2) return;
    for (size_t i = 0; i < n.parts.size(); ++i) {
        const LabPart& p = n.parts[i];
        // The last part gets the closing corner and the others a branch; with three parts that is
        // ├, ├, └.
        lines.push_back(fmt::format("      {} {} {} {} {}", i + 1 == n.parts.size() ? "└" : "├", pad(p.impl, 10),
                                    pad(or_dash(p.presence), 9), pad(p.serviceId, 42), joined(p.planes)));
    }
}

// One line or more per row, unpadded at the end, with no heading or placeholder. An unknown kind
// gives no lines.
std::vector<std::string> item_lines(const LabBoard& board, std::string_view kind) {
    std::vector<std::string> lines;
    if (kind == "node") {
        for (const LabNode& n : board.nodes) node_lines(n, lines);
    } else if (kind == "session") {
        for (const LabRow& row : board.sessions) {
            const Json& s = row.record;
            // The description comes from the best source present: the summary text, then the
            // session's name, then its directory.
            const std::string about = first_of({str_at(s, {"metadata", "summary", "text"}),
                                                str_at(s, {"metadata", "name"}), json_str(s, "directory")});
            // Both state labels take eight columns.
            lines.push_back(fmt::format("  @session/{} {}  {} {}", pad(or_dash(session_label(s)), 22),
                                        is_active(s) ? "● active" : "○ idle  ", pad(row.node, 12), about));
        }
    } else if (kind == "service") {
        for (const Json& s : board.services) {
            const std::string id = or_dash(json_str(s, "id").value_or(""));
            const std::string presence = or_dash(json_str(s, "presence").value_or(""));
            if (const Json* methods = service_methods(s))
                lines.push_back(fmt::format("  @service/{} {} {} method{}", pad(id, 22), pad(presence, 9),
                                            methods->size(), methods->size() == 1 ? "" : "s"));
            else
                lines.push_back(fmt::format("  @service/{} {}", pad(id, 22), presence));
        }
    } else if (kind == "mount") {
        for (const LabRow& row : board.mounts)
            lines.push_back(fmt::format("  @mount/{} {} {}",
                                        pad(or_dash(json_str(row.record, "name").value_or("")), 24), pad(row.node, 12),
                                        json_str(row.record, "url").value_or("")));
    } else if (kind == "art") {
        // An artifact without an alias is listed by its id.
        for (const Json& a : board.artifacts)
            lines.push_back(fmt::format("  @art/{} {}",
                                        pad(or_dash(first_of({json_str(a, "alias"), json_str(a, "id")})), 26),
                                        json_str(a, "type").value_or("")));
    } else if (kind == "pin") {
        for (const LabPin& p : board.pins)
            lines.push_back(fmt::format("  @pin/{} {} {}{}", pad(p.name, 26), pad(p.ref, 34), p.by.value_or("-"),
                                        p.note ? fmt::format("  \"{}\"", *p.note) : ""));
    }
    return lines;
}

// A missing name leaves the bare prefix, such as `@service/`, so the `ref` member is present in
// each record.
std::string ref_or_empty(std::string_view kind, const std::optional<std::string>& name) {
    return fmt::format("@{}/{}", kind, name.value_or(""));
}

// True when a warning says the credential itself was refused, not that a source was slow.
bool credential_refused(const LabBoard& board) {
    // Without the roster marked as failed, a 401 in some other source's warning does not raise the
    // banner, since the workspace itself could be read.
    if (!failed(board, "node")) return false;
    return std::ranges::any_of(board.warnings, [](const std::string& w) {
        // Lowered first so that a warning saying "Revoked" matches too. One of the words anywhere
        // in one warning is enough.
        const std::string low = to_lower_ascii(w);
        for (std::string_view word : {"revoked", "invalid_grant", "401", "403"})
            if (low.find(word) != std::string::npos) return true;
        return false;
    });
}

// The board's own words come from peers and the server: nothing in them may reach the terminal as
// a control sequence.
Result<void> print_text(std::string_view text) { return plat::write_standard_output(terminal_safe(text)); }

}  // namespace

// Trailing slashes go first, then everything up to and including "://". A port stays, and a text
// without a scheme only loses its trailing slashes.
std::string lab_server_host(std::string_view server) {
    while (server.ends_with('/')) server.remove_suffix(1);
    if (const size_t at = server.find("://"); at != std::string_view::npos) server.remove_prefix(at + 3);
    return std::string(server);
}

// A failed kind gives "?" even when some rows arrived, because the number would be too low without
// saying so.
std::string lab_count_text(const LabBoard& board, std::string_view kind) {
    return failed(board, kind) ? "?" : std::to_string(count_of(board, kind));
}

// Goes with lab_count_text: "1 node", "0 nodes", and "? nodes" for a failed kind even when exactly
// one row was read.
std::string lab_plural(const LabBoard& board, std::string_view kind) {
    return count_of(board, kind) == 1 && !failed(board, kind) ? "" : "s";
}

bool lab_session_matches(const Json& session, std::string_view name) {
    const std::string id = json_str(session, "sessionId").value_or("");
    // Every string starts with the empty one, so without the emptiness test an empty name would
    // match each session. With it, `ab12` finds the id `ab12-9f`.
    if (id == name || (!name.empty() && id.starts_with(name))) return true;
    // Handles must match in full, not by prefix; a session without a handle compares unequal.
    return str_at(session, {"metadata", "handle"}) == name;
}

// One section without a final newline, which the callers add. The heading counts the rows read, so
// a failed kind can show a number here and "?" in the overview's summary line.
std::string lab_markdown(const LabBoard& board, std::string_view kind) {
    const KindRow* row = row_of(kind);
    if (!row) return {};
    std::string out = fmt::format("## {} ({})", row->heading, count_of(board, kind));
    std::vector<std::string> lines = item_lines(board, kind);
    // Failure is asked before `(none)` is written, since an empty list proves nothing when its
    // source was not read.
    if (lines.empty())
        lines.push_back(failed(board, kind) ? std::string(kNoAnswerLine)
                                            : fmt::format("  (none){}", kind == "pin" ? kPinHint : ""));
    for (const auto& line : lines) out += "\n" + line;
    return out;
}

// Builds the page as a list of lines: title, identity, a banner if the credential was refused, the
// counts, a section per kind, the warnings and the closing note.
std::string lab_overview_text(const LabBoard& board) {
    std::vector<std::string> lines;
    lines.push_back("# Workspace " + board.workspace);
    std::vector<std::string> who = {"you: " + board.operator_.value_or("unknown")};
    if (board.permission) who.push_back(*board.permission);
    const std::string host = lab_server_host(board.server);
    who.push_back(host);
    if (board.currentSession) {
        // The session's node is named only if the session is among the rows gathered; otherwise
        // its id stands alone.
        auto here = std::ranges::find_if(
            board.sessions, [&](const LabRow& r) { return lab_session_matches(r.record, *board.currentSession); });
        who.push_back(here == board.sessions.end()
                          ? fmt::format("you are session {}", *board.currentSession)
                          : fmt::format("you are session {} on {}", *board.currentSession, here->node));
    }
    std::string identity;
    // The separator goes before each part except the first, as in "you: unknown · host".
    for (const auto& part : who) identity += (identity.empty() ? "" : " · ") + part;
    lines.push_back(identity);
    if (credential_refused(board)) {
        lines.push_back("");
        lines.push_back(fmt::format(
            "!! NOTHING ANSWERED — {} refused this credential. This is NOT an empty workspace.", host));
        lines.push_back("   Run `tarn login` on this machine; restarting the daemon will not help.");
    }
    const auto is_active_row = [](const LabRow& r) { return is_active(r.record); };
    // Counted from the same rows as the session total, so it turns into "?" together with it.
    const std::string active =
        failed(board, "session") ? "?" : std::to_string(std::ranges::count_if(board.sessions, is_active_row));
    auto count = [&](std::string_view kind, std::string_view noun) {
        return fmt::format("{} {}{}", lab_count_text(board, kind), noun, lab_plural(board, kind));
    };
    lines.push_back(fmt::format("{} · {} ({} active) · {} · {} · {} · {}", count("node", "node"),
                                count("session", "session"), active, count("service", "service"),
                                count("mount", "mount"), count("art", "artifact"), count("pin", "pin")));
    for (std::string_view kind : kLabKinds) {
        lines.push_back("");
        // A section is pushed as one entry although it holds several lines; its inner newlines are
        // already in place.
        lines.push_back(lab_markdown(board, kind));
    }
    if (!board.warnings.empty()) {
        lines.push_back("");
        lines.push_back("## Not answered");
        for (const auto& w : board.warnings) lines.push_back("  ! " + w);
    }
    lines.push_back("");
    lines.push_back(std::string(kRefsNote));
    std::string out;
    // Each entry is closed with a newline, so the text ends in exactly one and lab_command adds
    // none.
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Shared by the board's JSON and `get @node/…`, so both print a node alike. A missing presence
// stays an empty string here; the dash belongs to the text form.
Json lab_node_json(const LabNode& node) {
    Json parts = Json::array();
    for (const LabPart& p : node.parts)
        parts.push_back(
            Json{{"serviceId", p.serviceId}, {"impl", p.impl}, {"presence", p.presence}, {"planes", p.planes}});
    return Json{{"ref", "@node/" + node.name}, {"id", node.id},           {"name", node.name},
                {"kind", node.kind},          {"presence", node.presence}, {"planes", node.planes},
                {"parts", std::move(parts)}};
}

// Takes the mount by value, so the token is erased from a copy and the board's own record keeps
// it. Code that prints a whole mount record has to go through here, as lab_board_json and the
// mount branch of `get` do.
Json lab_mount_shown(Json mount) {
    if (mount.is_object()) {
        auto tunnel = mount.find("tunnel");
        // A tunnel that is not an object has no members to erase and is left as it is.
        if (tunnel != mount.end() && tunnel->is_object()) tunnel->erase("token");
    }
    return mount;
}

std::string_view lab_board_member(std::string_view kind) {
    const KindRow* row = row_of(kind);
    return row ? row->member : std::string_view();
}

Json lab_board_json(const LabBoard& board) {
    // Started as arrays because a default Json value is null: a kind without rows then prints as
    // [] and readers can loop over it unconditionally.
    Json nodes = Json::array(), sessions = Json::array(), services = Json::array(), mounts = Json::array(),
         artifacts = Json::array(), pins = Json::array();
    for (const LabNode& n : board.nodes) nodes.push_back(lab_node_json(n));
    for (const LabRow& r : board.sessions)
        sessions.push_back(
            Json{{"ref", "@session/" + session_label(r.record)}, {"node", r.node}, {"session", r.record}});
    for (const Json& s : board.services)
        services.push_back(Json{{"ref", ref_or_empty("service", json_str(s, "id"))}, {"service", s}});
    for (const LabRow& r : board.mounts)
        mounts.push_back(Json{{"ref", ref_or_empty("mount", json_str(r.record, "name"))},
                              {"node", r.node},
                              {"mount", lab_mount_shown(r.record)}});
    for (const Json& a : board.artifacts)
        artifacts.push_back(Json{{"ref", ref_or_empty("art", json_str(a, "alias"))}, {"artifact", a}});
    // `ref` is the address of the pin itself, while `target` is the ref it points to. Absent note,
    // author and time are written as null, so the keys are there for each pin.
    for (const LabPin& p : board.pins)
        pins.push_back(Json{{"ref", "@pin/" + p.name},
                            {"name", p.name},
                            {"target", p.ref},
                            {"note", json_or_null(p.note)},
                            {"by", json_or_null(p.by)},
                            {"at", json_or_null(p.at)}});
    // `warnings` and `failed` travel with the data, so a reader can tell an empty array from one
    // whose source gave no answer.
    return Json{{"workspace", board.workspace},
                {"operator", json_or_null(board.operator_)},
                {"permission", json_or_null(board.permission)},
                {"server", board.server},
                {"currentSession", json_or_null(board.currentSession)},
                {"nodes", std::move(nodes)},
                {"sessions", std::move(sessions)},
                {"services", std::move(services)},
                {"mounts", std::move(mounts)},
                {"artifacts", std::move(artifacts)},
                {"pins", std::move(pins)},
                {"warnings", board.warnings},
                {"failed", board.failed}};
}

boost::asio::awaitable<Result<void>> lab_command(bool json) {
    // No kind is passed, so the gather covers all of them, as the overview needs.
    auto board = co_await lab_gather(std::nullopt);
    if (!board) co_return fail(board.error());
    if (json) co_return plat::write_standard_output(json_pretty(lab_board_json(*board)) + "\n");
    co_return print_text(lab_overview_text(*board));
}

boost::asio::awaitable<Result<void>> lab_ls_command(std::string word, bool json) {
    // Checked before the gather, so a mistyped kind is refused without asking any source.
    const auto kind = lab_kind_of(word);
    if (!kind) co_return failf("unknown kind '{}' — one of {}", word, lab_kinds_joined());
    auto board = co_await lab_gather(*kind);
    if (!board) co_return fail(board.error());
    if (json) {
        const Json all = lab_board_json(*board);
        const auto member = std::string(lab_board_member(*kind));
        // `all` is const, so indexing cannot create a missing key; its presence is tested first.
        // What is printed is the bare array, without the board's other members.
        const Json items = all.contains(member) ? all[member] : Json::array();
        co_return plat::write_standard_output(json_pretty(items) + "\n");
    }
    // lab_markdown ends without a newline, so one is added here, unlike in lab_command.
    co_return print_text(lab_markdown(*board, *kind) + "\n");
}

}  // namespace tarn::workspace
