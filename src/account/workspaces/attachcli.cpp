#include "account/workspaces/attachcli.hpp"

#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "machine/methods/attachments.hpp"
#include "machine/node.hpp"
#include "platform/files.hpp"

namespace tarn::account {

namespace asio = boost::asio;

std::optional<std::string> workspace_flag_value(const ParsedWords& words) {
    auto v = args_value_of(words.flags, "workspace");
    if (!v || trim_unicode(*v).empty()) return std::nullopt;
    return v;
}

std::string_view workspace_source_text(WorkspaceSource source) {
    switch (source) {
    case WorkspaceSource::Flag: return "the --workspace flag on this command";
    case WorkspaceSource::Environment: return "$TARNKIT_WORKSPACE (this agent session's workspace)";
    case WorkspaceSource::Selection: return "your selection (tarn workspace select)";
    case WorkspaceSource::Default: break;
    }
    return "the default attachment (this machine's own workspace)";
}

Json served_workspaces_json(const std::vector<ServedWorkspace>& served) {
    Json out = Json::array();
    for (const ServedWorkspace& w : served) {
        // The machine method's row holds the same facts; this listing names and orders them its own way.
        Json row = machine::attachment_row(w);
        Json o = Json::object();
        o["workspace"] = std::move(row["workspace"]);
        o["role"] = std::move(row["grant"]);
        o["default"] = w.primary;
        o["server"] = w.creds.server;
        o["provenance"] = std::move(row["provenance"]);
        o["provenanceLine"] = std::move(row["provenanceLine"]);
        o["detachCommand"] = std::move(row["detachCommand"]);
        out.push_back(std::move(o));
    }
    return out;
}

std::string served_workspaces_text(const std::vector<ServedWorkspace>& served) {
    if (served.empty()) return "this computer serves no workspace — run `tarn login` to connect it to one\n";
    std::string text;
    for (const Json& o : served_workspaces_json(served)) {
        const bool primary = o["default"].get<bool>();
        text += fmt::format("  {}{}  ·  {}\n      {}\n", o["workspace"].get<std::string>(), primary ? " (default)" : "",
                            o["role"].get<std::string>(), o["provenanceLine"].get<std::string>());
        if (!primary) text += fmt::format("      undo:  {}\n", o["detachCommand"].get<std::string>());
    }
    if (served.size() == 1) text += "\n  serve another:  tarn machine attach <workspace>\n";
    return text;
}

asio::awaitable<Result<void>> workspaces_command(std::vector<std::string> words) {
    if (is_help_word(words)) {
        plat::print_out(
            "usage: tarn workspaces [--json]\n"
            "  The workspaces THIS COMPUTER serves — its default plus every attachment.\n"
            "  For the workspaces your ACCOUNT belongs to, see `tarn workspace list`.\n");
        co_return Result<void>{};
    }
    std::optional<std::string> hint;
    if (auto creds = credentials_load()) hint = machine::resolve_workspace(creds->token);
    const auto served = served_workspaces(hint);
    if (args_has_flag(cli_args_split(words).flags, "json"))
        print_json_pretty(served_workspaces_json(served));
    else
        plat::print_out(served_workspaces_text(served));
    co_return Result<void>{};
}

asio::awaitable<void> effective_workspace_report(ParsedWords words, std::string label) {
    auto place = co_await remote_creds_and_ws(workspace_flag_value(words));
    if (!place) {
        plat::print_out(fmt::format("  (could not resolve the effective workspace: {})\n", place.error().message));
        co_return;
    }
    const std::string_view source = workspace_source_text(place->source);
    std::string text = fmt::format("  {}: {}  (from {})\n", label, place->workspace, source);
    if (place->source == WorkspaceSource::Flag || place->source == WorkspaceSource::Environment)
        text += fmt::format(
            "  NOTE: {} outranks your selection, so commands in THIS shell still use {}.\n"
            "        The selection applies wherever that is not set.\n",
            source, place->workspace);
    plat::print_out(text);
}

}  // namespace tarn::account
