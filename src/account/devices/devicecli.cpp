/*
 * Runs the `tarn device` verbs: device_cli splits the words, answers help before any request,
 * hands `approve` and `pending` to device_command and sends the rest to handlers here. Those start
 * from device_place, which finds the credential and workspace and reduces the workspace's services
 * to its devices; device_resolve adds the choice of one device. Showing then fetches that device's
 * descriptor, while calling builds an argument list and goes through the remote service call.
 * Errors travel back up as failed results, and the text and JSON builders do no input or output.
 */
#include "account/devices/devicecli.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "account/workspaces/attachcli.hpp"
#include "account/devices/deviceapprove.hpp"
#include "account/manage.hpp"
#include "base/suggest.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/error.hpp"
#include "foundation/credentials/remotews.hpp"
#include "platform/files.hpp"
#include "remote/servicecall.hpp"

namespace tarn::account {

namespace {

namespace asio = boost::asio;

// Where a script learns to attach itself as a device.
constexpr std::string_view kGuide = "https://docs.vexil.dev/devices/attach-from-a-script";

constexpr std::string_view kCallUsage =
    "usage: tarn device call <name> <method> [--arg k=v]… [--args '{…}'] [--argv '[…]']";

std::string joined(const std::vector<std::string>& words, std::string_view sep) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : std::string(sep)) + w;
    return out;
}

// An absent word reads as an empty one, which callers take as not given: device_cli prints the
// help, device_resolve falls back to the only device and device_call refuses without a method.
std::string positional(const ParsedWords& words, size_t i) {
    return i < words.positionals.size() ? words.positionals[i] : "";
}

// The credential, the workspace and the devices of a command.
struct DevicePlace {
    Credentials creds;
    std::string workspace;
    std::vector<mesh::Node> devices;
};

// `--type` is read here, so it narrows `show` and `call` as well as `list`: with two devices of
// different types, `show --type T` can do without a name. The plane comes from the caller, and
// only device_list passes one.
asio::awaitable<Result<DevicePlace>> device_place(const ParsedWords& words, std::optional<std::string> plane) {
    auto place = co_await remote_creds_and_ws(workspace_flag_value(words));
    if (!place) co_return fail(place.error());
    auto nodes = co_await mesh::node_list_services(place->creds, place->workspace, std::move(plane));
    if (!nodes) co_return fail(nodes.error());
    co_return DevicePlace{std::move(place->creds), std::move(place->workspace),
                          devices_of(std::move(*nodes), args_value_of(words.flags, "type"))};
}

// The place with the one device `name` picks (the only device when the name is empty).
asio::awaitable<Result<std::pair<DevicePlace, mesh::Node>>> device_resolve(const ParsedWords& words,
                                                                            const std::string& name) {
    auto place = co_await device_place(words, std::nullopt);
    if (!place) co_return fail(place.error());
    const auto& devices = place->devices;
    if (devices.empty())
        co_return fail(fmt::format(
            "no devices attached to this workspace — see `tarn device --help` for how a script attaches one ({})",
            kGuide));
    if (!name.empty()) {
        auto picked = mesh::resolve_node_name(devices, name);
        if (!picked) co_return fail(picked.error());
        mesh::Node node = std::move(*picked);
        co_return std::pair{std::move(*place), std::move(node)};
    }
    if (devices.size() > 1) {
        std::vector<std::string> names;
        for (const mesh::Node& d : devices) names.push_back(d.name);
        co_return fail(fmt::format("{} devices attached ({}) — name one", devices.size(), joined(names, ", ")));
    }
    // Copied out before the place is moved, because `devices` refers into that place.
    mesh::Node node = devices.front();
    co_return std::pair{std::move(*place), std::move(node)};
}

asio::awaitable<Result<void>> device_list(const ParsedWords& words) {
    auto place = co_await device_place(words, args_value_of(words.flags, "plane"));
    if (!place) co_return fail(place.error());
    if (args_has_flag(words.flags, "json")) {
        Json out = Json::array();
        for (const mesh::Node& d : place->devices) out.push_back(device_json(d));
        print_json_pretty(out);
    } else {
        plat::print_out(device_list_text(place->devices));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> device_show(const ParsedWords& words) {
    // The name is a temporary that the callee takes by reference. It lives until the awaited
    // expression completes; storing the awaitable and awaiting it in a later statement would leave
    // the reference dangling.
    auto found = co_await device_resolve(words, positional(words, 1));
    if (!found) co_return fail(found.error());
    const auto& [place, device] = *found;
    std::string url = service_url(place.creds.server, place.workspace) + "/services/" + service_path_encode(device.id);
    auto descriptor = co_await json_request("GET", std::move(url), place.creds.token, std::nullopt);
    if (!descriptor) co_return fail(descriptor.error());
    if (args_has_flag(words.flags, "json"))
        print_json_pretty(*descriptor);
    else
        plat::print_out(device_show_text(device, *descriptor));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> device_call(const ParsedWords& words) {
    const std::string name = positional(words, 1);
    const std::string method = positional(words, 2);
    // Method and arguments are checked before anything is sent, so a malformed command line fails
    // without a request. A single word after `call` is taken as the device name, which leaves the
    // method missing even when just one device is attached.
    if (method.empty()) co_return fail(std::string(kCallUsage));
    auto args = device_call_args(words);
    if (!args) co_return fail(args.error());

    auto found = co_await device_resolve(words, name);
    if (!found) co_return fail(found.error());
    const auto& [place, device] = *found;
    // A sleeping device is woken by the call itself; any other absence would only time out.
    if (!mesh::is_present_word(device.presence) && device.presence != "SLEEPING_WAKEABLE")
        co_return fail(fmt::format("device '{}' ({}) is {} — nothing is listening. `tarn device list` shows what is.",
                                   device.name, device.kind,
                                   mesh::presence_label(device.presence).value_or("unreachable")));
    auto result = co_await remote::call_service(place.creds, place.workspace, device.id, method, std::move(*args));
    // The failure is recognised by its text: a message containing one of the markers is reworded,
    // with the original kept in brackets, and other errors pass through unchanged. The call is not
    // repeated in either case.
    if (!result) {
        const std::string& text = result.error().message;
        for (std::string_view marker : {"504", "no reply", "callee-gone"})
            if (text.find(marker) != std::string::npos)
                co_return fail(fmt::format(
                    "device '{}' stopped responding (it was reachable a moment ago) — check `tarn device list`. [{}]",
                    device.name, text));
        co_return fail(result.error());
    }
    print_json_pretty(*result);
    co_return Result<void>{};
}

}  // namespace

// The text is a fmt format string: a literal brace is written twice, so '{{…}}' prints as '{…}',
// and the single {} near the end takes kGuide. A lone brace added to the text would break the
// formatting.
std::string device_help_text() {
    return fmt::format(R"TXT(tarn device — list, inspect and call the devices attached to this workspace

  tarn device list [--type T] [--plane P] [--json]
  tarn device show <name> [--json]
  tarn device call <name> <method> [--arg k=v]… [--args '{{…}}'] [--argv '[…]']
  tarn device pending [--json]
  tarn device approve <fingerprint>

A device is any service of the workspace that declares at least one plane: a browser, a script
that attached itself, a machine. It belongs to the workspace, so its name is an address, not a
credential.

  list    every device: name, type, presence and planes (--type and --plane narrow it)
  show    one device from its own descriptor: type, id, presence, planes and the methods it answers
  call    invoke one method and print its result as JSON; a sleeping device is woken by the call

THE ENCRYPTION ROSTER
  pending and approve act on published device KEYS, not on the devices `list` shows.
  pending  the devices that published a key but cannot read this workspace's encrypted messages
  approve  wraps the workspace key to ONE device, named by its fingerprint: give the 16 hex digits
           the app shows, or more; an ambiguous prefix is refused, and there is no --all.
           The device can then read past encrypted messages too, and this cannot be undone.
           It works only from a machine that holds the key itself.

ARGUMENTS
  --arg k=v     repeatable; the pairs form ONE object argument, each value parsed as JSON when it
                parses (n=3 is a number, s=abc a text)
  --args '{{…}}'  the object written out (--arg adds to it); any other JSON value is sent as the one
                argument and --arg is ignored
  --argv '[…]'  the positional argument list verbatim, for a callee that declares a positional
                calling convention; --args and --arg are ignored

A script can attach itself as a device: {}
`tarn nav` (browsers) and `tarn ssh` (machines) remain the typed commands; this verb serves every
other type.)TXT",
                       kGuide);
}

// Builds the list of arguments sent with the call. `--argv` returns at once, so the other flags
// are not even parsed. `--args '[1,2]'` gives [[1,2]], one argument that is an array, whereas
// `--argv '[1,2]'` gives two arguments.
Result<Json> device_call_args(const ParsedWords& words) {
    if (auto argv = args_value_of(words.flags, "argv")) {
        auto parsed = json_parse(*argv);
        if (!parsed) return fail(fmt::format("--argv is not valid JSON: {}", parsed.error().message));
        if (!parsed->is_array())
            return fail(std::string("--argv must be a JSON ARRAY — it is the positional `args` list, verbatim"));
        return std::move(*parsed);
    }
    Json object = Json::object();
    if (auto args = args_value_of(words.flags, "args")) {
        auto parsed = json_parse(*args);
        if (!parsed) return fail(fmt::format("--args is not valid JSON: {}", parsed.error().message));
        if (!parsed->is_object()) return Json::array({std::move(*parsed)});
        object = std::move(*parsed);
    }
    // Runs after `--args`, so a pair replaces a member with the same key, and of two pairs with
    // one key the later wins: `--args '{"a":1}' --arg a=2 --arg b=x` gives [{"a":2,"b":"x"}].
    for (const auto& [flag, value] : words.flags) {
        if (flag != "arg") continue;
        // The split is at the first '=', so the value may contain more of them: `q=a=b` has key q
        // and text a=b.
        size_t eq = value.find('=');
        if (eq == std::string::npos) return fail(fmt::format("--arg must be key=value (got '{}')", value));
        std::string_view text = std::string_view(value).substr(eq + 1);
        auto parsed = json_parse(text);
        // A value that does not parse as JSON is kept as text. To send the text 3 and not the
        // number, the value must carry its own JSON quotes, as in `n="3"`.
        object[value.substr(0, eq)] = parsed ? std::move(*parsed) : Json(std::string(text));
    }
    // An empty object means no argument at all, so `--args '{}'` sends [] and not [{}].
    if (object.empty()) return Json::array();
    return Json::array({std::move(object)});
}

// A service without planes is dropped whatever its type; the type must match exactly, case
// included. The remaining nodes keep their order.
std::vector<mesh::Node> devices_of(std::vector<mesh::Node> nodes, const std::optional<std::string>& type) {
    std::erase_if(nodes, [&](const mesh::Node& n) { return n.planes.empty() || (type && n.kind != *type); });
    return nodes;
}

Json device_json(const mesh::Node& d) {
    Json o = Json::object();
    o["name"] = d.name;
    o["type"] = d.kind;
    o["serviceId"] = d.id;
    // The raw presence word, not the label the text listing prefers, so scripts see the value as
    // received.
    o["presence"] = d.presence;
    o["planes"] = d.planes;
    o["surface"] = d.surface.empty() ? Json(nullptr) : Json(d.surface);
    return o;
}

std::string device_list_text(const std::vector<mesh::Node>& devices) {
    if (devices.empty())
        return fmt::format("no devices attached to this workspace\n  attach one from a script: {}\n", kGuide);
    std::string text;
    for (const mesh::Node& d : devices) {
        // Falls back in two steps: an empty word becomes 'unknown', and a word without a label is
        // shown as it is.
        std::string presence = d.presence.empty() ? "unknown" : std::string(mesh::presence_label(d.presence).value_or(d.presence));
        text += fmt::format("  {}{}  ·  {}  ·  {}  [{}]\n", d.name, d.surface.empty() ? "" : fmt::format(" ({})", d.surface),
                            d.kind, presence, joined(d.planes, " "));
    }
    text +=
        "\n  tarn device show <name>            what it is and what it answers\n"
        "  tarn device call <name> <method>   invoke one\n";
    return text;
}

std::string device_show_text(const mesh::Node& d, const Json& descriptor) {
    std::string text = fmt::format("{}\n  type      {}\n  id        {}\n", d.name, d.kind, d.id);
    if (!d.surface.empty()) text += fmt::format("  surface   {}\n", d.surface);
    auto label = mesh::presence_label(d.presence);
    text += fmt::format("  presence  {}{}\n", d.presence, label ? fmt::format(" — {}", *label) : "");
    text += fmt::format("  planes    {}\n", joined(d.planes, " "));
    std::vector<std::string> methods;
    if (const Json* list = json_arr(descriptor, "methods"))
        for (const Json& m : *list) {
            // An entry may be a plain string or carry a `name`; others are skipped. A descriptor
            // without a `methods` array leaves the list empty, and the text then points to --json.
            if (m.is_string()) methods.push_back(m.get<std::string>());
            else if (auto name = json_str(m, "name")) methods.push_back(*name);
        }
    if (methods.empty())
        text += "  methods   (the descriptor carried none — try --json)\n";
    else
        text += fmt::format("  methods   {}\n\n  tarn device call {} {}\n", joined(methods, " "), d.name, methods.front());
    return text;
}

asio::awaitable<Result<void>> device_cli(std::vector<std::string> words) {
    ParsedWords parsed = cli_args_split(words);
    const std::string verb = positional(parsed, 0);
    // The flag test looks at the raw words and comes before the dispatch, so asking for help next
    // to a verb does not run that verb.
    if (args_have_help_flag(words) || verb.empty() || verb == "help" || verb == "--help" || verb == "-h") {
        plat::print_out(device_help_text() + "\n");
        co_return Result<void>{};
    }
    if (verb == "list" || verb == "ls") co_return co_await device_list(parsed);
    if (verb == "show" || verb == "info") co_return co_await device_show(parsed);
    if (verb == "call") co_return co_await device_call(parsed);
    // device_command takes the words by value, so they are moved in; the handlers above borrow
    // `parsed`, which stays in this frame until they finish.
    if (verb == "approve") co_return co_await device_command(std::move(parsed), DeviceMode::Approving);
    if (verb == "pending") co_return co_await device_command(std::move(parsed), DeviceMode::Listing);
    // Repeats the words dispatched above, aliases included, for the error message. A new verb has
    // to be added here too, with the array size raised to match; a size larger than the list would
    // leave empty entries.
    static constexpr std::array<std::string_view, 7> kVerbs = {"list", "ls", "show", "info", "call", "approve", "pending"};
    co_return fail(unknown_word_message("device command", verb, "device ", kVerbs, "`tarn device --help`"));
}

}  // namespace tarn::account
