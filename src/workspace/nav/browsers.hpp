// The workspace's browsers and the one call every `tarn nav` verb makes through them. A browser is
// a node of the workspace listing with the "browser" plane: the navigator extension in someone's
// web browser, or a tarnkit page that offered itself for inspection (a page inspector). It belongs
// to the workspace, not to a session, so anyone in the workspace drives it by name. This layer
// chooses one (the name given, else this machine's default, else the only one), refuses one that
// is not present with words that name the likely cause, and turns a call that went unanswered into
// "stopped responding" rather than a bare gateway error. The only state is the default-browser file
// `nav-default` in the state directory: a name, not a service id, so a browser that re-registers
// under its name stays the default. Thread-safe; every call lists the browsers afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/link/nodes.hpp"

namespace tarn::workspace {

// A browser node whose surface is a tarnkit page; every other browser is the extension.
bool is_page_inspector(const mesh::Node& node);

// `<state dir>/nav-default`.
std::filesystem::path nav_default_path();
// The file's text trimmed; nothing when it is missing, unreadable or blank.
std::optional<std::string> nav_default_read();

// "no browser attached to this workspace — install tarn-navigator and connect it (<install page>)"
std::string no_browser_message();

// The browser a call goes to, of `browsers` (sorted, as listed): `name` when given (resolved as
// any node name is), else the only one. Refuses an empty list, several without a name, and a
// browser whose presence is not exactly PRESENT. Pure.
Result<mesh::Node> choose_browser(std::span<const mesh::Node> browsers, const std::optional<std::string>& name);

// What a failed call of `browser` reads as: a call that timed out at the relay, whose callee was
// gone, or that got no reply means the browser went away since it was listed, and says so with the
// call's own text in brackets; any other failure is left as it was. Pure.
std::string nav_call_failure(const mesh::Node& browser, std::string_view error);

// Calls `method` of the chosen browser with `params` as the only positional argument; the
// browser is `browser` when given, else the stored default, else the only one attached.
boost::asio::awaitable<Result<Json>> nav_call(std::optional<std::string> browser, std::string method, Json params);

// `tarn nav list`: {name, presence, serviceId, surface} per browser.
Json nav_list_json(std::span<const mesh::Node> browsers);
// The listing's lines, the default marked; the three lines on how to attach one when there is none.
std::string nav_list_text(std::span<const mesh::Node> browsers, const std::optional<std::string>& stored_default);
boost::asio::awaitable<Result<void>> nav_list_command(bool json);

// `tarn nav use <name>` stores the resolved browser's full name; without a name it prints the one
// stored.
boost::asio::awaitable<Result<void>> nav_use_command(std::string name);

}  // namespace tarn::workspace
