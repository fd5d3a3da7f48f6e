#include "client/sessionlist.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "client/sessioncmd.hpp"
#include "remote/display.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

constexpr size_t kTerminalCap = 40;

std::optional<std::string> lowered_filter(const FlagMap& flags, std::string_view name) {
    auto v = args_value_of(flags, name);
    if (!v) return std::nullopt;
    std::string t = to_lower_ascii(trim_unicode(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

// The six searched fields joined by U+0001, so a match never spans two of them.
std::string search_text(const Json& row) {
    static const Json kEmpty = Json::object();
    const Json* found = json_obj(row, "metadata");
    const Json& metadata = found ? *found : kEmpty;
    const auto directory = json_str(row, "directory");
    std::optional<std::string_view> fallback;
    if (directory) fallback = *directory;
    const std::string fields[] = {
        json_str(row, "sessionId").value_or(""),
        session_display_title(metadata, fallback),
        session_handle(metadata).value_or(""),
        json_str(metadata, "flavor").value_or("claude"),
        json_str(metadata, "path").value_or(directory.value_or("")),
        session_touching(row).value_or(""),
    };
    return to_lower_ascii(fmt::format("{}", fmt::join(fields, "\x01")));
}

}  // namespace

std::vector<Json> filter_session_rows(const std::vector<Json>& rows, const ListFilters& filters) {
    std::vector<Json> kept;
    for (const Json& row : rows) {
        if (filters.active) {
            auto active = row.is_object() ? row.find("active") : row.end();
            if (!row.is_object() || active == row.end() || !active->is_boolean() || !active->get<bool>()) continue;
        }
        if (filters.grep && (!row.is_object() || search_text(row).find(*filters.grep) == std::string::npos)) continue;
        kept.push_back(row);
    }
    return kept;
}

std::string session_list_report(const std::vector<Json>& rows, const ListFilters& filters,
                                const std::vector<std::string>& missing, const FlagMap& flags, bool terminal,
                                uint64_t now_ms) {
    const std::vector<Json> kept = filter_session_rows(rows, filters);
    const size_t total = rows.size();
    std::optional<std::string_view> machine, grep;
    if (filters.machine) machine = *filters.machine;
    if (filters.grep) grep = *filters.grep;
    const std::string note = list_filter_note(machine, filters.active, grep);
    std::string out;
    if (kept.empty() && total > 0) {
        out += fmt::format("no session matches{} — {} session{} listed, none kept\n", note, total, plural(total));
    } else if (total == 0) {
        if (!missing.empty())
            out += fmt::format("no sessions on the machines that answered ({} did not: {})\n", missing.size(),
                               fmt::join(missing, ", "));
        else
            out += "no sessions\n";
    } else {
        if (kept.size() == total) out += fmt::format("{} session{}\n", total, plural(kept.size()));
        else out += fmt::format("{} of {} session{}{}\n", kept.size(), total, plural(total), note);
        size_t shown = kept.size();
        std::optional<uint64_t> limit;
        if (auto v = args_value_of(flags, "limit")) limit = parse_u64_decimal(trim_unicode(*v));
        if (args_has_flag(flags, "all")) shown = kept.size();
        else if (limit) shown = *limit == 0 ? kept.size() : std::min<size_t>(*limit, kept.size());
        else if (terminal) shown = std::min(kTerminalCap, kept.size());
        for (size_t i = 0; i < shown; ++i) {
            out += session_row_line(kept[i], now_ms);
            out += '\n';
            auto id = json_str(kept[i], "sessionId");
            if (id && !id->empty()) out += fmt::format("      →  tarn session send {} \"…\"\n", *id);
        }
        if (shown < kept.size())
            out += fmt::format("  … and {} more (showing {} of {}) — `--all` for every row, or narrow with `--machine "
                               "<m>` / `--active` / `--grep <text>`\n",
                               kept.size() - shown, shown, kept.size());
    }
    if (!missing.empty() && total > 0)
        out += fmt::format("  warning: {} machine{} did not answer, so sessions on {} are missing from this list: {}\n",
                           missing.size(), plural(missing.size()), missing.size() == 1 ? "it" : "them",
                           fmt::join(missing, ", "));
    return out;
}

asio::awaitable<Result<void>> session_list(const SessionWords& w) {
    if (args_has_flag(w.flags, "help")) {
        session_help();
        co_return Result<void>{};
    }
    ListFilters filters{lowered_filter(w.flags, "machine"), args_has_flag(w.flags, "active"),
                        lowered_filter(w.flags, "grep")};
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    std::vector<RosterEntry> machines;
    for (const RosterEntry& e : *roster) {
        if (!filters.machine || to_lower_ascii(machine_short_name(e.first)).find(*filters.machine) != std::string::npos ||
            to_lower_ascii(e.first).find(*filters.machine) != std::string::npos)
            machines.push_back(e);
    }
    if (filters.machine && machines.empty())
        co_return failf("no machine in {} matches '{}' ({} machine{} here — `tarn machine list` names them)",
                        cw->workspace, *filters.machine, roster->size(), plural(roster->size()));

    SplitFanout split = split_fanout(co_await list_sessions_fanout(cw->creds, cw->workspace, std::move(machines)));
    std::vector<Json> rows;
    for (auto& [_, machine_rows] : split.by_machine)
        for (auto& row : machine_rows) rows.push_back(std::move(row));

    std::string out;
    if (args_has_flag(w.flags, "json")) {
        out = json_pretty(Json(filter_session_rows(rows, filters))) + "\n";
    } else {
        auto missing = co_await unreachable_present(cw->creds, cw->workspace, std::move(split.unreachable));
        out = session_list_report(rows, filters, missing, w.flags, stdout_is_terminal(), now_ms());
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
        co_return fail("could not write to standard output");
    co_return Result<void>{};
}

}  // namespace tarn::client
