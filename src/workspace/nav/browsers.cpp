#include "workspace/nav/browsers.hpp"

#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/text.hpp"
#include "foundation/config.hpp"
#include "platform/files.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"
#include "workspace/nav/install.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

namespace {

// A name and a line break; anything longer was not written by `tarn nav use`.
constexpr size_t kDefaultFileMax = 4096;

std::string presence_word(const mesh::Node& n) { return n.presence.empty() ? std::string("unreachable") : n.presence; }

std::string names_joined(std::span<const mesh::Node> nodes) {
    std::string out;
    for (const mesh::Node& n : nodes) out += fmt::format("{}{}", out.empty() ? "" : ", ", n.name);
    return out;
}

struct Listed {
    Credentials creds;
    std::string workspace;
    std::vector<mesh::Node> browsers;
};

asio::awaitable<Result<Listed>> list_browsers() {
    auto cw = co_await remote::creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto nodes = co_await mesh::node_list_services(cw->creds, cw->workspace, std::string("browser"));
    if (!nodes) co_return fail(nodes.error());
    co_return Listed{std::move(cw->creds), std::move(cw->workspace), std::move(*nodes)};
}

}  // namespace

bool is_page_inspector(const mesh::Node& node) { return node.kind == "browser" && node.surface == "page"; }

std::filesystem::path nav_default_path() { return home_dir() / "nav-default"; }

std::optional<std::string> nav_default_read() {
    auto text = plat::read_untrusted_file(nav_default_path(), kDefaultFileMax, true);
    if (!text || !*text) return std::nullopt;
    std::string_view name = trim(**text);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::string no_browser_message() {
    return fmt::format("no browser attached to this workspace — install tarn-navigator and connect it ({})",
                       navigator_install_url());
}

Result<mesh::Node> choose_browser(std::span<const mesh::Node> browsers, const std::optional<std::string>& name) {
    if (browsers.empty()) return fail(no_browser_message());
    mesh::Node chosen;
    if (name) {
        auto picked = mesh::resolve_node_name(browsers, *name);
        if (!picked) return fail(picked.error());
        chosen = std::move(*picked);
    } else if (browsers.size() == 1) {
        chosen = browsers.front();
    } else {
        return failf("{} browsers attached ({}) — pick one with -b <name>, or set a default with `tarn nav use <name>`",
                     browsers.size(), names_joined(browsers));
    }
    if (chosen.presence == "PRESENT") return chosen;
    if (is_page_inspector(chosen))
        return failf("page inspector '{}' is {} — the tarnkit page it lives in is closed or reloading.{:18}Open it and "
                     "check that \"Debug this page\" is still on (Workspace → Browsers).",
                     chosen.name, presence_word(chosen), "");
    return failf("browser '{}' is {} — the extension is not connected right now (open Chrome, or check the "
                 "tarn-navigator popup)",
                 chosen.name, presence_word(chosen));
}

std::string nav_call_failure(const mesh::Node& browser, std::string_view error) {
    const bool went_away = error.find("504") != std::string_view::npos ||
                           error.find("callee-gone") != std::string_view::npos ||
                           error.find("no reply") != std::string_view::npos;
    if (!went_away) return std::string(error);
    if (is_page_inspector(browser))
        return fmt::format("page inspector '{}' stopped responding (it was reachable a moment ago). The tarnkit page was "
                           "probably closed, reloaded or navigated away — check `tarn nav list`, then the tab itself. [{}]",
                           browser.name, error);
    return fmt::format("browser '{}' stopped responding (it was reachable a moment ago). Chrome may have quit, slept, "
                       "or the tarn navigator extension may have been disabled — check `tarn nav list`, then the "
                       "extension's toolbar icon. [{}]",
                       browser.name, error);
}

asio::awaitable<Result<Json>> nav_call(std::optional<std::string> browser, std::string method, Json params) {
    auto listed = co_await list_browsers();
    if (!listed) co_return fail(listed.error());
    if (!browser) browser = nav_default_read();
    auto chosen = choose_browser(listed->browsers, browser);
    if (!chosen) co_return fail(chosen.error());
    Json args = Json::array();
    args.push_back(std::move(params));
    auto reply = co_await remote::call_service(std::move(listed->creds), std::move(listed->workspace), chosen->id,
                                               std::move(method), std::move(args));
    if (!reply) co_return fail(nav_call_failure(*chosen, reply.error().message));
    co_return std::move(*reply);
}

Json nav_list_json(std::span<const mesh::Node> browsers) {
    Json out = Json::array();
    for (const mesh::Node& n : browsers) {
        Json row = Json::object();
        row["name"] = n.name;
        row["presence"] = n.presence;
        row["serviceId"] = n.id;
        row["surface"] = is_page_inspector(n) ? "page" : "extension";
        out.push_back(std::move(row));
    }
    return out;
}

std::string nav_list_text(std::span<const mesh::Node> browsers, const std::optional<std::string>& stored_default) {
    if (browsers.empty())
        return fmt::format("no browser attached to this workspace\n  install tarn-navigator and connect it: {}\n"
                           "  …or attach the tarnkit page itself: Workspace → Browsers → \"Debug this page\"\n",
                           navigator_install_url());
    std::string out;
    for (const mesh::Node& n : browsers) {
        const bool page = is_page_inspector(n);
        out += fmt::format("  {}{}{}  ·  {}    →  {}\n", n.name, stored_default == n.name ? " (default)" : "",
                           page ? " (this tarnkit page)" : "", presence_word(n),
                           page ? fmt::format("tarn nav read {} p1", n.name) : fmt::format("tarn nav pages -b {}", n.name));
    }
    return terminal_safe(out);
}

asio::awaitable<Result<void>> nav_list_command(bool json) {
    auto listed = co_await list_browsers();
    if (!listed) co_return fail(listed.error());
    if (json)
        account::print_json_pretty(nav_list_json(listed->browsers));
    else
        plat::print_out(nav_list_text(listed->browsers, nav_default_read()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> nav_use_command(std::string name) {
    if (name.empty()) {
        auto stored = nav_default_read();
        if (!stored) co_return fail(std::string("no default browser set — `tarn nav use <name>` (see `tarn nav list`)"));
        plat::print_out(terminal_safe(*stored) + "\n");
        co_return Result<void>{};
    }
    auto listed = co_await list_browsers();
    if (!listed) co_return fail(listed.error());
    auto picked = mesh::resolve_node_name(listed->browsers, name);
    if (!picked) co_return fail(picked.error());
    if (auto dir = home_dir_ensure(); !dir) co_return fail(dir.error());
    // Other shells read the default at any moment, so it is only ever replaced whole.
    if (auto written = plat::write_private_file_atomic(nav_default_path(), picked->name + "\n"); !written)
        co_return fail(written.error());
    plat::print_out(terminal_safe(fmt::format("default browser: {}\n", picked->name)));
    co_return Result<void>{};
}

}  // namespace tarn::workspace
