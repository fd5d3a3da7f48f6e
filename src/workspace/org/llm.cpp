/*
 * Works through one console route, /llm-mounts: a GET reads the mounts, and a POST carrying a
 * mount and an org sets who may use one. Binding and unbinding share that POST and differ in the
 * org value, a slug or null. org_llm_command picks the verb, but the mount command also calls
 * org_llm_bind and org_llm_unbind directly, so each checks its own arguments before sending.
 */
#include "workspace/org/llm.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "workspace/org/access.hpp"
#include "workspace/org/columns.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

namespace {

constexpr size_t kMountColumn = 20;

std::string mounts_text(const Json& mounts) {
    if (mounts.empty()) return "this console has no LLM account mounted, so there is nothing to reserve\n";
    // The mount column plus the space after it, 21 in all, so the access and command lines start
    // under the label.
    const std::string indent(kMountColumn + 1, ' ');
    std::string out;
    for (const Json& row : mounts) {
        std::string mount = org_text(row, "mount").value_or("?");
        std::string label = org_text(row, "label").value_or(mount);
        std::string access = org_text(row, "access").value_or("(this console said nothing about who may use it)");
        out += fmt::format("{} {}\n", org_pad(terminal_safe(mount), kMountColumn), terminal_safe(label));
        out += indent + terminal_safe(access) + "\n";
        // An empty command is treated like a missing one, so no bare $ is printed.
        if (auto command = org_text(row, "command"); command && !command->empty())
            out += indent + "$ " + terminal_safe(*command) + "\n";
    }
    return out;
}

asio::awaitable<Result<void>> llm_list(const FlagMap& flags) {
    auto reply = co_await org_console_admin("GET", "/llm-mounts", std::nullopt, flags);
    if (!reply) co_return fail(reply.error());
    org_print_rows("mounts", org_array(*reply, "mounts"), flags, mounts_text);
    co_return Result<void>{};
}

// A JSON string in org reserves the mount and JSON null opens it; the member is present in both
// cases.
Json mount_body(const std::string& mount, Json org) {
    Json body = Json::object();
    body["mount"] = mount;
    body["org"] = std::move(org);
    return body;
}

}  // namespace

asio::awaitable<Result<void>> org_llm_bind(std::string mount, FlagMap flags) {
    if (mount.empty()) co_return fail("usage: tarn org llm bind <mount> --org <slug>");
    // Sent as typed: the console is the one that decides what names an organisation.
    std::string org = org_flag(flags, "org");
    if (org.empty()) co_return fail("which organization? pass --org <slug> (`tarn org list` shows yours)");
    auto reply = co_await org_console_admin("POST", "/llm-mounts", mount_body(mount, org), flags);
    if (!reply) co_return fail(reply.error());
    // Reached only when the request succeeded. The names are the ones typed, not values read from
    // the reply.
    plat::print_out(fmt::format("`{}` is now reserved for the `{}` organization\n"
                                "every caller outside it is refused by the proxy, with a sentence naming the org\n",
                                terminal_safe(mount), terminal_safe(org)));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> org_llm_unbind(std::string mount, FlagMap flags) {
    // There is no check of --org: the console is sent null whichever organization held the mount.
    if (mount.empty()) co_return fail("usage: tarn org llm unbind <mount>");
    auto reply = co_await org_console_admin("POST", "/llm-mounts", mount_body(mount, nullptr), flags);
    if (!reply) co_return fail(reply.error());
    plat::print_out(fmt::format("⚠ `{}` is now OPEN TO EVERYONE — it is bound to no organization, so any caller\n"
                                "  this console authorises can use it.\n",
                                terminal_safe(mount)));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> org_llm_command(std::vector<std::string> words, FlagMap flags) {
    // No word after llm means list. A missing mount stays empty, and bind and unbind turn that
    // into their usage error.
    const std::string sub = words.empty() ? "list" : words[0];
    std::string mount = words.size() > 1 ? words[1] : "";
    if (sub == "list" || sub == "ls") co_return co_await llm_list(flags);
    if (sub == "bind") co_return co_await org_llm_bind(std::move(mount), std::move(flags));
    if (sub == "unbind" || sub == "open") co_return co_await org_llm_unbind(std::move(mount), std::move(flags));
    co_return failf("unknown command `tarn org llm {}` — expected list, bind or unbind", terminal_safe(sub));
}

}  // namespace tarn::workspace
