#include "client/verbs/spawn.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "client/send.hpp"
#include "foundation/ids/machine.hpp"
#include "sandbox/workspace.hpp"
#include "remote/delivery.hpp"
#include "remote/fanout.hpp"
#include "remote/roster.hpp"
#include "remote/servicecall.hpp"

namespace tarn::client {

namespace asio = boost::asio;
using namespace remote;

namespace {

constexpr std::string_view kNotSpawned = "No session was spawned.";
constexpr std::array<std::string_view, 8> kSandboxOnly = {"image", "data",    "cpus",    "memory",
                                                          "pids",  "network", "workdir", "full-history"};

std::string current_dir_text() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return ".";
    std::string text = cwd.string();
    if (!is_valid_utf8(text)) return ".";
    return text;
}

std::optional<std::string> nonempty_value(const FlagMap& flags, std::string_view name) {
    auto v = args_value_of(flags, name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> resolve_spawn_directory(std::optional<std::string> option, std::string_view target) {
    const std::string cwd = current_dir_text();
    if (option && !option->empty()) return option;
    auto mine = this_machine_id();
    if (!mine) {
        note_line(fmt::format("warning: cannot tell whether '{0}' is this machine ({1}) — sending this computer's "
                              "working directory, which may not exist there. Pass `-d <dir>` to say which directory on "
                              "'{0}' you mean.",
                              target, mine.error().message));
        return cwd;
    }
    if (machine_short_name(*mine) == machine_short_name(target)) return cwd;
    return std::nullopt;
}

Result<Json> spawn_options_build(const SessionWords& w, std::optional<std::string> directory) {
    const FlagMap& flags = w.flags;
    Json opts = Json::object();
    opts["agent"] = w.positionals.size() > 1 ? w.positionals[1] : "claude";
    if (directory) opts["directory"] = *directory;
    if (auto project = args_value_of(flags, "project")) opts["projectName"] = *project;
    std::optional<std::string> inline_prompt, prompt_file;
    if (args_has_flag(flags, "system-prompt")) inline_prompt = args_value_of(flags, "system-prompt").value_or(std::string(""));
    if (args_has_flag(flags, "system-prompt-file"))
        prompt_file = args_value_of(flags, "system-prompt-file").value_or(std::string(""));
    auto prompt = prompt_text(inline_prompt, prompt_file, "--system-prompt", "--system-prompt-file", kNotSpawned);
    if (!prompt) return fail(prompt.error());
    if (*prompt) opts["customSystemPrompt"] = **prompt;

    if (args_has_flag(flags, "sandbox")) {
        Json sandbox = Json::object();
        sandbox["method"] = "docker";
        if (auto v = nonempty_value(flags, "image")) sandbox["image"] = *v;
        std::vector<std::string> data;
        for (size_t i = 0; i + 1 < w.words.size(); ++i)
            if (w.words[i] == "--data" && !w.words[i + 1].starts_with("--")) data.push_back(w.words[i + 1]);
        if (data.size() > 1)
            return failf("`--data` was given {} times but they would all mount at /app/input/data and shadow one "
                         "another. Pass one folder, or name distinct targets with the channel config.",
                         data.size());
        if (data.size() == 1) {
            Json mount = Json::object();
            mount["host"] = data[0];
            mount["container"] = "/app/input/data";
            mount["ro"] = true;
            sandbox["mounts"] = Json::array({std::move(mount)});
        }
        if (auto v = nonempty_value(flags, "cpus")) sandbox["cpus"] = *v;
        if (auto v = nonempty_value(flags, "memory")) sandbox["memory"] = *v;
        if (auto v = nonempty_value(flags, "network")) sandbox["network"] = *v;
        if (auto v = args_value_of(flags, "pids"))
            if (auto n = parse_u64_decimal(*v)) sandbox["pidsLimit"] = *n;
        if (auto v = nonempty_value(flags, "workdir")) {
            if (hosting::workdir_mode(*v) == hosting::WorkdirMode::invalid)
                return failf("--workdir must be `simple` (an empty writable area) or `worktree` (a clone of the "
                             "directory); got `{}`. The session was NOT spawned rather than started with a workspace "
                             "you did not ask for.",
                             *v);
            sandbox["workdir"] = *v;
        }
        if (args_has_flag(flags, "full-history")) sandbox["fullHistory"] = true;
        opts["sandbox"] = std::move(sandbox);
    } else {
        for (std::string_view name : kSandboxOnly)
            if (args_has_flag(flags, name))
                return failf("`--{}` only means something with `--sandbox`. Add `--sandbox`, or drop the flag — a "
                             "session was NOT spawned, because spawning an unsandboxed one here would silently ignore "
                             "what you asked for.",
                             name);
    }
    return opts;
}

asio::awaitable<Result<void>> session_spawn(const SessionWords& w) {
    auto cw = co_await creds_and_ws();
    if (!cw) co_return fail(cw.error());
    auto roster = co_await discover_machine_services(cw->creds, cw->workspace);
    if (!roster) co_return fail(roster.error());
    auto machine = pick_machine(*roster, flag_or(w.flags, "machine", "m"));
    if (!machine) co_return fail(machine.error());
    auto directory = resolve_spawn_directory(flag_or(w.flags, "directory", "d"), *machine);
    auto opts = spawn_options_build(w, directory);
    if (!opts) co_return fail(opts.error());

    const auto own = own_session_id().transform([](std::string s) { return std::string(trim_unicode(s)); });
    std::optional<std::string> own_id = own && !own->empty() ? own : std::nullopt;
    std::optional<std::string> reference;
    if (args_has_flag(w.flags, "parent")) {
        std::string value(trim_unicode(args_value_of(w.flags, "parent").value_or(std::string(""))));
        const std::string lower = to_lower_ascii(value);
        if (value.empty())
            co_return failf("`--parent` needs a value: a session id (a prefix is fine), `self` for the session you are "
                            "running in, or `none` for a top-level session. {}",
                            kNotSpawned);
        if (lower == "none" || lower == "no" || lower == "off" || lower == "top") {
        } else if (lower == "self" || lower == "me") {
            if (!own_id)
                co_return failf("`--parent self` names the session you are running in, and this command is not running "
                                "inside one (TARNKIT_SESSION_ID is unset). Pass the id, or `--parent none` for a "
                                "top-level session. {}",
                                kNotSpawned);
            reference = own_id;
        } else {
            reference = value;
        }
    } else {
        reference = own_id;
    }
    std::optional<std::string> parent;
    if (reference && own_id && *reference == *own_id) {
        parent = reference;
    } else if (reference) {
        auto found = co_await resolve_session(cw->creds, cw->workspace, *roster, *reference);
        if (!found) co_return failf("cannot use `{}` as a parent: {}\n{}", *reference, found.error().message, kNotSpawned);
        auto id = json_str(found->second, "sessionId");
        if (!id)
            co_return failf("the session matching `{}` came back without an id, so it cannot be recorded as a parent. {}",
                            *reference, kNotSpawned);
        parent = *id;
    }
    if (parent) (*opts)["parentSessionId"] = *parent;

    Json spawn_args = Json::array();
    spawn_args.push_back(*opts);
    auto reply = co_await call_service(cw->creds, cw->workspace, *machine, "spawnSession", std::move(spawn_args));
    if (!reply) co_return fail(reply.error());
    const auto new_id = json_str(*reply, "sessionId");
    std::string out = fmt::format("spawned session {}\n", new_id.value_or(std::string("")));
    if (parent) out += fmt::format("  under: {}   (top-level instead: --parent none)\n", *parent);
    if (auto r = print_out(out); !r) co_return r;
    if (auto message = args_value_of(w.flags, "message")) {
        if (!new_id) {
            note_line("  WARNING: the session spawned but the initial message was not delivered: spawnSession "
                      "returned no sessionId");
            co_return Result<void>{};
        }
        auto sent = co_await send_chat_turn(cw->creds, cw->workspace, *machine, *new_id, outbound_content(*message));
        if (!sent) {
            note_line(fmt::format("  WARNING: the session spawned but the initial message was not delivered: {}",
                                  sent.error().message));
        } else if (auto caveat = delivery_caveat(sent->delivery)) {
            (void)print_out(fmt::format("  recorded (NOT confirmed sent): {}\n    {}\n", *message, *caveat));
        } else {
            (void)print_out(fmt::format("  sent: {}\n", *message));
        }
    }
    co_return Result<void>{};
}

}  // namespace tarn::client
