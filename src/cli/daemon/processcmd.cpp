#include "cli/daemon/processcmd.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "foundation/config.hpp"
#include "foundation/control.hpp"
#include "platform/files.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProcessHelp =
    "tarn process <apply|list|logs|stop|restart|delete>\n"
    "\n"
    "  Supervised background processes on this machine.\n"
    "\n"
    "  apply <file.yaml|->   create/update from a spec (idempotent)\n"
    "  list                  everything supervised here\n"
    "  logs <id>             recent stdout/stderr\n"
    "  stop <id> | restart <id>\n"
    "  delete <id>           remove the process AND its spec\n";

Result<void> out(std::string_view text) { return plat::write_standard_output(text); }

std::string str_of(const Json& j, std::string_view key) { return json_str(j, key).value_or(""); }

Result<std::string> read_stdin() {
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failf("read standard input: {}", std::strerror(errno));
        if (n == 0) return text;
        text.append(buf, size_t(n));
    }
}

Result<std::string> read_path(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("read '{}': {}", path, std::strerror(errno));
    std::stringstream s;
    s << in.rdbuf();
    if (in.bad()) return failf("read '{}': {}", path, std::strerror(errno));
    return s.str();
}

asio::awaitable<Result<void>> apply(const std::vector<std::string>& pos) {
    if (pos.size() < 2) co_return fail("usage: tarn process apply <file.yaml|-> ");
    auto text = pos[1] == "-" ? read_stdin() : read_path(pos[1]);
    if (!text) co_return fail(text.error());
    auto specs = process_specs_from_text(*text, env_var("TARNKIT_SESSION_ID").value_or(""));
    if (!specs) co_return fail(specs.error());
    for (Json& definition : *specs) {
        ControlRequest req("process_apply");
        req.add("spec", std::move(definition));
        auto r = co_await control_call(std::move(req));
        if (!r) co_return fail(r.error());
        if (auto w = out(fmt::format("applied '{}' ({}) -> {}\n", str_of(*r, "id"), str_of(*r, "mode"),
                                     str_of(*r, "endpoint")));
            !w)
            co_return w;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> list() {
    auto r = co_await control_call(ControlRequest("process_list"));
    if (!r) co_return fail(r.error());
    const Json* rows = json_arr(*r, "processes");
    if (!rows || rows->empty()) co_return out("no managed processes\n");
    std::string text = fmt::format("{:<16} {:<8} {:<7} {:>8} {:<8}  ENDPOINT\n", "ID", "MODE", "RUNNING", "RESTARTS", "PID");
    for (const Json& p : *rows)
        text += fmt::format("{:<16} {:<8} {:<7} {:>8} {:<8}  {}\n", str_of(p, "id"), str_of(p, "mode"),
                            json_bool(p, "running").value_or(false) ? "true" : "false",
                            json_u64(p, "restarts").value_or(0), json_u64(p, "pid").value_or(0), str_of(p, "endpoint"));
    co_return out(text);
}

asio::awaitable<Result<void>> logs(const ParsedArgs& args) {
    if (args.positionals.size() < 2) co_return fail("usage: tarn process logs <id> [--lines N]");
    uint64_t lines = 200;
    if (auto v = args_value_of(args.flags, "lines"))
        if (auto n = parse_u64_decimal(*v)) lines = *n;
    ControlRequest req("process_logs");
    req.add("id", args.positionals[1]).add("lines", lines);
    auto r = co_await control_call(std::move(req));
    if (!r) co_return fail(r.error());
    std::string text;
    if (const Json* ls = json_arr(*r, "lines"))
        for (const Json& l : *ls) text += (l.is_string() ? l.get<std::string>() : std::string()) + "\n";
    co_return out(text);
}

asio::awaitable<Result<void>> restart(const std::vector<std::string>& pos) {
    if (pos.size() < 2) co_return fail("usage: tarn process restart <id>");
    ControlRequest req("process_restart");
    req.add("id", pos[1]);
    auto r = co_await control_call(std::move(req));
    if (!r) co_return fail(r.error());
    co_return out(fmt::format("restarted '{}' -> {}\n", pos[1], str_of(*r, "endpoint")));
}

asio::awaitable<Result<void>> cli_process_by_id(std::string_view cmd, std::string_view word, std::string_view past,
                                                const std::vector<std::string>& pos) {
    if (pos.size() < 2) co_return failf("usage: tarn process {} <id>", word);
    ControlRequest req(cmd);
    req.add("id", pos[1]);
    auto r = co_await control_call(std::move(req));
    if (!r) co_return fail(r.error());
    co_return out(fmt::format("{} '{}'\n", past, pos[1]));
}

}  // namespace

Result<std::vector<Json>> process_specs_from_text(std::string_view text, const std::string& session_id) {
    auto docs = yaml_documents_parse(text);
    if (!docs) return failf("parse YAML: {}", docs.error().message);
    std::vector<Json> specs;
    for (Json& d : *docs) {
        if (d.is_null()) continue;
        if (!session_id.empty() && d.is_object() && json_str(d, "sessionId").value_or("").empty())
            d["sessionId"] = session_id;
        specs.push_back(std::move(d));
    }
    if (specs.empty()) return fail("no process specs found in input");
    return specs;
}

asio::awaitable<Result<void>> cli_process(std::vector<std::string> words) {
    if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "--help" || w == "-h"; }))
        co_return out(kProcessHelp);
    ParsedArgs args = parse_cli_args(words);
    const std::string verb = args.positionals.empty() ? "" : args.positionals[0];
    const auto& pos = args.positionals;
    if (verb == "apply") co_return co_await apply(pos);
    if (verb == "list" || verb == "ls") co_return co_await list();
    if (verb == "logs") co_return co_await logs(args);
    if (verb == "stop") co_return co_await cli_process_by_id("process_stop", "stop", "stopped", pos);
    if (verb == "restart") co_return co_await restart(pos);
    if (verb == "delete" || verb == "rm") co_return co_await cli_process_by_id("process_delete", "delete", "deleted", pos);
    co_return failf("usage: tarn process <apply|list|logs|stop|restart|delete> (got '{}')", verb);
}

}  // namespace tarn::cli
