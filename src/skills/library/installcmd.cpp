/*
 * Either reports on runtimes and tools or installs the ones named, depending on the parsed words.
 * The report path gathers one JSON document and prints it as it is or as text through report_text.
 * The install path first sorts every name into runtimes, installable tools and misses, then tries
 * runtimes before tools. A miss or a failed install is only remembered in `missed`, so the
 * remaining names still get their turn and the error comes at the end.
 */
#include "skills/library/installcmd.hpp"

#include <array>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "skills/harness/harness.hpp"
#include "skills/harness/harnessinstall.hpp"
#include "skills/harness/toolprereq.hpp"

namespace tarn::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kInstallBooleans = {"list", "all", "force", "json"};

// A missing key, a null and a value that is not a string all read as empty, so callers need no
// type check of their own.
std::string text_of(const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON boolean true counts: a missing key, null or the string "true" reads as false.
bool flag_of(const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Program output, paths and recorded details reach the terminal escaped: an installer or a status
// file could carry control sequences.
std::string report_text(const Json& doc, bool hint) {
    // `doc` must already hold "harnesses", "node" and "tools"; install_command adds "tools" to the
    // runtime report before calling this.
    std::string out = "Agent runtimes on this computer:\n\n";
    for (const Json& h : doc["harnesses"]) {
        const bool installed = flag_of(h, "installed");
        std::string state;
        // The version is shown only for a working install; a runtime that is present but unusable
        // shows its "broken" text in the same column.
        if (installed) state = text_of(h, "version");
        else if (h["broken"].is_string()) state = text_of(h, "broken");
        else state = "not installed";
        out += fmt::format("  {} {:<8} {}{}\n", installed ? "✓" : "✗", text_of(h, "id"), terminal_safe(state),
                           flag_of(h, "selected") ? "   (this machine was created with it)" : "");
        if (h["blocked"].is_string()) out += fmt::format("      cannot install here: {}\n", text_of(h, "blocked"));
        const Json& last = h["lastAttempt"];
        if (last.is_object()) {
            const std::string st = text_of(last, "state");
            // Only attempts that left something to act on are shown. A last attempt recorded as
            // "deferred" or "installed", for example, adds no line.
            if (st == "failed" || st == "unknown" || st == "refused") {
                std::string detail = text_of(last, "detail");
                if (detail.empty()) detail = "(no detail recorded)";
                out += fmt::format("      last attempt {}: {}\n", terminal_safe(st), terminal_safe(detail));
                out += fmt::format("      retry: {}\n", text_of(h, "retry"));
            } else if (st == "installing") {
                out += "      an install is running now\n";
            }
        }
    }
    if (doc["node"].is_number())
        out += fmt::format("\nnode v{} on PATH (npm-delivered runtimes need {}+)\n", doc["node"].get<unsigned>(),
                           kMinNodeMajor);
    else
        out += "\nno `node` on PATH — only `claude` can be installed here\n";
    out += "\nCommand-line tools this platform assumes:\n\n";
    for (const Json& t : doc["tools"]) {
        const std::string name = text_of(t, "name");
        if (flag_of(t, "present")) {
            std::string path = text_of(t, "path");
            out += fmt::format("  ✓ {:<8} {}\n", name, path.empty() ? "on PATH" : terminal_safe(path));
            // The reason and the install hint below are for absent tools only.
            continue;
        }
        if (flag_of(t, "required")) out += fmt::format("  ✗ {:<8} MISSING — required\n", name);
        else out += fmt::format("  · {:<8} not installed (a fallback is used)\n", name);
        out += fmt::format("      {}\n", text_of(t, "why"));
        if (flag_of(t, "installable")) out += fmt::format("      install it without root:  tarn install {}\n", name);
    }
    if (hint) out += "\nTo install or update one:  tarn install <runtime|tool>\n";
    return out;
}

std::string installable_tool_names() {
    std::string out;
    for (const ToolRow& r : tool_prereq_table()) {
        if (!r.installable()) continue;
        if (!out.empty()) out += ", ";
        out += r.name;
    }
    return out;
}

}  // namespace

// Succeeds only when each name was resolved and installed without a refusal or failure, and the
// output could be written.
Result<void> install_command(std::vector<std::string> words) {
    const ParsedWords parsed = cli_args_parse(words, kInstallBooleans);
    const bool list = args_has_flag(parsed.flags, "list"), all = args_has_flag(parsed.flags, "all"),
               force = args_has_flag(parsed.flags, "force"), json = args_has_flag(parsed.flags, "json");
    const fs::path state_dir = home_dir();

    // `--list` wins over any names given with it, and a bare `tarn install` reports too. Only the
    // bare form, printed as text, ends with the hint on how to install.
    if (list || (parsed.positionals.empty() && !all)) {
        Json doc = harness_report(state_dir);
        doc["tools"] = tool_prereq_report(state_dir);
        if (json) return plat::write_command_output(json_pretty(doc) + "\n");
        return plat::write_command_output(report_text(doc, !list));
    }

    std::vector<std::string> names = parsed.positionals;
    // The recorded selection replaces names typed beside `--all`; it does not add to them.
    if (all) {
        names = harness_selection_read(state_dir);
        if (names.empty())
            return fail(
                "this machine has no recorded runtime selection, so `--all` has nothing to install. Name one: tarn "
                "install claude");
    }
    auto [runtimes, rest] = split_install_names(names);
    std::vector<const ToolRow*> tools;
    bool missed = false;
    for (const auto& name : rest) {
        const ToolRow* row = tool_row(name);
        // Names that are not runtimes end one of three ways: queued, known but without an
        // installer, or unknown. With `nosuch jq`, the first prints an error and sets `missed`, jq
        // is still installed, and the run ends in an error.
        if (row && row->installable()) {
            tools.push_back(row);
        } else if (row) {
            plat::print_err(fmt::format(
                "error: {} is a prerequisite this platform needs ({}), but there is no root-free \nway for this "
                "machine to install it.\n",
                name, row->why));
            missed = true;
        } else {
            plat::print_err(fmt::format("error: {} is neither an agent runtime nor an installable tool. Runtimes: {}. "
                                        "Tools: {}\n",
                                        terminal_safe(name), harness_ids_text(), installable_tool_names()));
            missed = true;
        }
    }
    // Reached with both lists empty only when no name resolved, and each has had its own error
    // line by then.
    if (runtimes.empty() && tools.empty()) return fail("nothing to install");

    // A line that cannot be shown stops none of the installs; it is said once they are done.
    plat::CommandOutput out;
    // With `--json` nothing is written to `out` until the final document, so progress lines never
    // mix with it.
    Json results = Json::array(), tool_docs = Json::array();
    for (const Harness* h : runtimes) {
        if (!json) out.write(fmt::format("→ {} ({})\n", h->id, harness_install_line(*h)));
        InstallOutcome o = harness_install_one(*h, force);
        // Recorded before the result line is written, so the status does not depend on the output
        // being readable.
        harness_outcome_record(state_dir, o);
        if (o.kind == OutcomeKind::refused || o.kind == OutcomeKind::failed) missed = true;
        if (!json) out.write(fmt::format("  {}\n", terminal_safe(harness_outcome_line(o))));
        Json r = Json::object();
        r["id"] = o.id;
        r["state"] = std::string(outcome_word(o.kind));
        r["before"] = nullable(o.before);
        r["after"] = nullable(o.after);
        r["path"] = o.path ? Json(o.path->string()) : Json(nullptr);
        // The printed line covers other outcomes; in JSON, "detail" is filled for these two and
        // null for the rest.
        const bool has_detail = o.kind == OutcomeKind::refused || o.kind == OutcomeKind::failed;
        r["detail"] = has_detail ? Json(o.detail) : Json(nullptr);
        results.push_back(std::move(r));
    }
    for (const ToolRow* t : tools) {
        const std::string name(t->name);
        if (!json) out.write(fmt::format("→ {}\n", name));
        auto installed = tool_install(*t, state_dir);
        Json d = Json::object();
        d["name"] = name;
        if (installed) {
            if (!json) out.write(fmt::format("  installed {} → {}\n", name, installed->string()));
            // Removal checks for the shim's marker, so when the tool has landed at the shim's own
            // path it is left alone.
            prerequisite_shim_remove(tool_bin_dir(state_dir), name);
            d["state"] = "installed";
            d["path"] = installed->string();
            d["detail"] = nullptr;
        } else {
            missed = true;
            if (!json)
                out.write(fmt::format("  could NOT install {}: {}\n", name, terminal_safe(installed.error().message)));
            d["state"] = "failed";
            d["path"] = nullptr;
            d["detail"] = installed.error().message;
        }
        tool_docs.push_back(std::move(d));
    }
    if (json) {
        Json doc = Json::object();
        doc["tools"] = std::move(tool_docs);
        doc["results"] = std::move(results);
        out.write(json_pretty(doc) + "\n");
    }
    // Failed installs and lost output are reported together here, because the last message's "see
    // above" would point at lines nobody saw. Lost output alone is still an error, even when
    // everything was installed.
    if (missed && out.lost())
        return fail(out.beside(Error("one or more runtimes or tools were not installed; `tarn install --list` shows "
                                     "where each stands")));
    if (auto shown = out.result(" — every runtime and tool named was still tried; `tarn install --list` shows where "
                                "each stands");
        !shown)
        return shown;
    if (missed) return fail("one or more runtimes or tools were not installed (see above)");
    return {};
}

}  // namespace tarn::skills
