#include "workspace/brief.hpp"

#include "base/args.hpp"
#include "base/suggest.hpp"
#include "issue/workflows/command.hpp"
#include "loop/brief.hpp"
#include "platform/files.hpp"
#include "workspace/lab.hpp"

namespace tarn::workspace {

namespace {

// What the brief reads of the board; the kinds nobody could read stay named.
loop::WorkspaceInventory brief_inventory(LabBoard board) {
    loop::WorkspaceInventory inv;
    inv.workspace = std::move(board.workspace);
    inv.permission = std::move(board.permission);
    for (LabRow& row : board.sessions) inv.sessions.push_back({std::move(row.node), std::move(row.record)});
    for (LabRow& row : board.mounts) inv.mounts.push_back({std::move(row.node), std::move(row.record)});
    for (LabNode& node : board.nodes) inv.nodes.push_back(std::move(node.name));
    inv.failed = std::move(board.failed);
    inv.warnings = std::move(board.warnings);
    return inv;
}

}  // namespace

boost::asio::awaitable<Result<void>> brief_command(std::vector<std::string> rest) {
    FlagRules rules = flag_rules_new("tarn brief", {"--help", "--json", "--since"});
    rules.takes_value = [](std::string_view flag) { return flag == "--since"; };
    if (auto checked = flag_rules_check(rules, rest); !checked) co_return fail(checked.error());
    static constexpr std::string_view kBooleans[] = {"help", "json"};
    ParsedArgs args = parse_cli_words(rest, kBooleans);
    const bool help_word = !args.positionals.empty() && (args.positionals[0] == "help" || args.positionals[0] == "-h");
    if (args_has_flag(args.flags, "help") || help_word) {
        if (auto written = plat::write_standard_output(loop::brief_usage()); !written) co_return fail(written.error());
        co_return Result<void>{};
    }
    if (!args.positionals.empty())
        co_return fail("unknown: tarn brief " + args.positionals[0] + "\n\n" + loop::brief_usage());
    const bool json = args_has_flag(args.flags, "json");
    const uint64_t since = loop::brief_since_hours(args_value_of(args.flags, "since"));
    auto board = co_await lab_gather(std::nullopt);
    if (!board) co_return fail(board.error());
    const loop::WorkspaceInventory inventory = brief_inventory(std::move(*board));
    const loop::Briefing b = loop::brief_build(inventory, since, [](const std::string& dir) -> std::optional<Json> {
        return issue::workflow_engine(Json{{"op", "list"}, {"cwd", dir}});
    });
    std::string text;
    if (json) {
        auto rendered = json_compact_strict(loop::brief_json(b));
        if (!rendered) co_return fail(rendered.error());
        text = json_pretty(loop::brief_json(b)) + "\n";
    } else {
        text = loop::brief_text(b);
    }
    if (auto written = plat::write_standard_output(text); !written) co_return fail(written.error());
    co_return Result<void>{};
}

}  // namespace tarn::workspace
