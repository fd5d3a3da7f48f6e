#include "workspace/nav/command.hpp"

#include <charconv>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/encoding.hpp"
#include "base/suggest.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "workspace/nav/browsers.hpp"
#include "workspace/nav/install.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReadModes[] = {"text", "md", "outline", "html"};
constexpr std::string_view kActions[] = {"click", "type", "select", "scroll", "key", "hover"};
constexpr std::string_view kKnownWords[] = {"list", "ls",   "use",   "pages", "open",  "close", "goto",
                                            "read", "act",  "eval",  "shot",  "wait",  "skills", "skill",
                                            "get",  "set",  "rm",    "delete", "info"};
constexpr std::string_view kExtraBooleans[] = {"id"};

// A script or a note is meant to travel in one request; past this it is surely the wrong file.
constexpr size_t kUserFileMax = 16u << 20;

constexpr std::string_view kHelpBody = R"(tarn nav — drive a browser attached to this workspace (tarn-navigator)

  tarn nav list [--json]              Browsers attached here, with presence
  tarn nav use <name>                 Set this machine's default browser (bare: print it)

  tarn nav pages [--json]             Open pages: id · url · title ('*' = active)
  tarn nav open <url> [--background] [--window] [--id]
                                                    Open a page, return its id (--id: just the id,
                                                    so nothing has to pipe through `jq`)
  tarn nav close <page>               Close one
  tarn nav goto <page> <url>          Navigate an existing page

  tarn nav read <page> [--mode text|md|outline|html] [--selector <s>] [--cursor <n>]
                                      The page as text, plus the elements you can act on
  tarn nav act <page> <click|type|select|scroll|key|hover> <ref> [value]
                                      Act on one of those elements (ref comes from `read`)
  tarn nav eval <page> <js|@file>     Run JavaScript in the page, return its value
  tarn nav shot <page> [-o f.png] [--full]           Screenshot to a file
  tarn nav wait <page> [--for load|idle|<sel>|text=<t>] [--timeout <ms>]

  tarn nav skills [origin]            Notes saved for a site
  tarn nav skill get|set|rm <name>    …read, write, remove one
  tarn nav info                       What the browser reports about itself

Every command takes -b <name> to pick a browser when more than one is attached.
A browser belongs to the WORKSPACE, so every session here can drive it — there is no
token to copy, only the name. Attach one at)";

bool one_of(std::span<const std::string_view> words, std::string_view w) {
    return std::ranges::find(words, w) != words.end();
}

std::string joined(std::span<const std::string_view> words) {
    std::string out;
    for (std::string_view w : words) out += fmt::format("{}{}", out.empty() ? "" : ", ", w);
    return out;
}

// The positionals from `from` on, joined by single blanks.
std::string rest_joined(const std::vector<std::string>& pos, size_t from) {
    std::string out;
    for (size_t i = from; i < pos.size(); ++i) out += (i == from ? "" : " ") + pos[i];
    return out;
}

std::optional<uint64_t> unsigned_decimal(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return v;
}

std::optional<std::string> flag(const ParsedArgs& a, std::string_view name) { return args_value_of(a.flags, name); }

// The whole text of a file the user named (a link the user made is followed); bounded and regular
// files only, so a FIFO or a device neither hangs nor floods the request.
Result<std::string> read_named_file(const std::string& name) {
    auto refuse = [&](std::string why) { return failf("cannot read {}: {}", name, why); };
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return refuse(Error::from_errno().message);
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse("not a regular file");
    }
    if (uint64_t(st.st_size) > kUserFileMax) {
        ::close(fd);
        return refuse(fmt::format("too large ({} bytes, at most {})", uint64_t(st.st_size), kUserFileMax));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e = Error::from_errno();
            ::close(fd);
            return refuse(e.message);
        }
        text.append(buf, size_t(n));
        if (text.size() > kUserFileMax) {
            ::close(fd);
            return refuse(fmt::format("too large (more than {} bytes)", kUserFileMax));
        }
    }
    ::close(fd);
    return text;
}

// The text itself, or the file it names after a leading "@".
Result<std::string> text_or_file(std::string text) {
    if (!text.starts_with('@')) return text;
    return read_named_file(text.substr(1));
}

Json object_of(std::initializer_list<std::pair<std::string_view, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o[std::string(k)] = v;
    return o;
}

std::string str_or_empty(const Json& j, std::string_view key) { return json_str(j, key).value_or(""); }

Result<void> print_shot(const std::string& file, const Json& reply) {
    auto png = json_str(reply, "png");
    if (!png) return fail(std::string("the browser returned no image"));
    auto bytes = base64_decode(*png);
    if (!bytes) return fail(std::string("bad image data: not standard padded base64"));
    // Written whole or not at all: a screenshot that failed leaves no half image and no success line.
    auto written = plat::write_private_file_atomic(file, std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                                          bytes->size()));
    if (!written) return fail(written.error().message);
    if (json_bool(reply, "activated") == true) plat::print_err("(the tab was briefly brought to the front to capture it)\n");
    plat::print_out(terminal_safe(fmt::format("{} bytes → {}\n", bytes->size(), file)));
    return {};
}

Result<void> print_open(const ParsedArgs& a, const Json& reply) {
    if (args_has_flag(a.flags, "id")) {
        auto page = json_str(reply, "page");
        if (!page) return fail(std::string("tarn nav open --id: the browser returned no page id"));
        plat::print_out(terminal_safe(*page) + "\n");
    } else {
        account::print_json_pretty(reply);
    }
    if (json_bool(reply, "ready") == false)
        return failf("tarn nav open: {}", json_str(reply, "error").value_or("the page did not become ready"));
    return {};
}

// Prints the reply of a browser verb the way that verb shows it.
Result<void> print_reply(const ParsedArgs& a, const Json& reply) {
    const std::vector<std::string>& pos = a.positionals;
    const std::string& verb = pos[0];
    const bool json = args_has_flag(a.flags, "json");
    if (verb == "pages" && !json) {
        plat::print_out(nav_pages_text(reply));
    } else if (verb == "read" && !json) {
        plat::print_out(nav_read_text(pos[1], reply));
    } else if (verb == "open") {
        return print_open(a, reply);
    } else if (verb == "close") {
        plat::print_out(terminal_safe(fmt::format("closed {}\n", pos[1])));
    } else if (verb == "shot") {
        std::string file = flag(a, "out").value_or("");
        return print_shot(file.empty() ? pos[1] + ".png" : file, reply);
    } else if (verb == "skill" && pos[1] != "get" && pos[1] != "set") {
        plat::print_out(terminal_safe(fmt::format("removed {}\n", pos.size() > 2 ? pos[2] : "")));
    } else {
        account::print_json_pretty(reply);
    }
    return {};
}

Result<NavRequest> skill_request(const ParsedArgs& a) {
    const std::vector<std::string>& pos = a.positionals;
    const std::string action = pos.size() > 1 ? pos[1] : "";
    const std::string name = pos.size() > 2 ? pos[2] : "";
    if (action == "get") return NavRequest{"skillGet", object_of({{"name", name}})};
    if (action == "rm" || action == "delete") return NavRequest{"skillDel", object_of({{"name", name}})};
    if (action != "set") return failf("usage: tarn nav skill <get|set|rm> <name> (got '{}')", action);
    std::string body;
    if (pos.size() > 3 && pos[3].starts_with('@')) {
        auto text = read_named_file(pos[3].substr(1));
        if (!text) return fail(text.error());
        body = std::move(*text);
    } else {
        body = rest_joined(pos, 3);
    }
    auto origin = flag(a, "origin");
    return NavRequest{"skillSet",
                      object_of({{"name", name}, {"origin", origin ? Json(*origin) : Json(nullptr)}, {"body", body}})};
}

}  // namespace

std::string nav_help_text() { return fmt::format("{} {}\n", kHelpBody, navigator_install_url()); }

ParsedArgs nav_words(std::vector<std::string> words) {
    for (std::string& w : words) {
        if (w == "-b") w = "--browser";
        else if (w == "-o") w = "--out";
    }
    return parse_cli_words(words, kExtraBooleans);
}

Result<NavRequest> nav_request(const ParsedArgs& a) {
    const std::vector<std::string>& pos = a.positionals;
    const std::string& verb = pos.at(0);
    auto at = [&](size_t i) { return i < pos.size() ? pos[i] : std::string(); };
    if (verb == "pages") return NavRequest{"pages", Json::object()};
    if (verb == "info") return NavRequest{"getInfo", Json::object()};
    if (verb == "open") {
        if (at(1).empty()) return fail(std::string("usage: tarn nav open <url> [--background] [--window] [--id]"));
        return NavRequest{"open", object_of({{"url", pos[1]},
                                             {"background", args_has_flag(a.flags, "background")},
                                             {"window", args_has_flag(a.flags, "window")}})};
    }
    if (verb == "close") {
        if (pos.size() < 2) return fail(std::string("usage: tarn nav close <page>"));
        return NavRequest{"close", object_of({{"page", pos[1]}})};
    }
    if (verb == "goto") {
        if (pos.size() < 3) return fail(std::string("usage: tarn nav goto <page> <url>"));
        return NavRequest{"goto", object_of({{"page", pos[1]}, {"url", pos[2]}})};
    }
    if (verb == "read") {
        if (pos.size() < 2)
            return fail(std::string("usage: tarn nav read <page> [--mode text|md|outline|html] [--selector <s>]"));
        const std::string mode = flag(a, "mode").value_or("md");
        if (!one_of(kReadModes, mode)) return failf("unknown --mode '{}' (have: {})", mode, joined(kReadModes));
        Json params = object_of({{"page", pos[1]}, {"mode", mode}});
        if (auto sel = flag(a, "selector"); sel && !sel->empty()) params["selector"] = *sel;
        if (auto cursor = unsigned_decimal(flag(a, "cursor"))) params["cursor"] = *cursor;
        return NavRequest{"read", std::move(params)};
    }
    if (verb == "act") {
        if (pos.size() < 4)
            return fail(std::string("usage: tarn nav act <page> <click|type|select|scroll|key|hover> <ref> [value]"));
        if (!one_of(kActions, pos[2])) return failf("unknown action '{}' (have: {})", pos[2], joined(kActions));
        Json params = object_of({{"page", pos[1]}, {"action", pos[2]}, {"ref", pos[3]}});
        if (std::string value = rest_joined(pos, 4); !value.empty()) params["value"] = std::move(value);
        return NavRequest{"act", std::move(params)};
    }
    if (verb == "eval") {
        if (pos.size() < 3) return fail(std::string("usage: tarn nav eval <page> <js|@file>"));
        auto code = text_or_file(rest_joined(pos, 2));
        if (!code) return fail(code.error());
        return NavRequest{"eval", object_of({{"page", pos[1]}, {"code", std::move(*code)}})};
    }
    if (verb == "shot") {
        if (pos.size() < 2) return fail(std::string("usage: tarn nav shot <page> [-o out.png] [--full]"));
        return NavRequest{"shot", object_of({{"page", pos[1]}, {"full", args_has_flag(a.flags, "full")}})};
    }
    if (verb == "wait") {
        if (pos.size() < 2)
            return fail(std::string("usage: tarn nav wait <page> [--for load|idle|<selector>|text=<t>] [--timeout <ms>]"));
        Json params = object_of({{"page", pos[1]}, {"for", flag(a, "for").value_or("idle")}});
        if (auto ms = unsigned_decimal(flag(a, "timeout"))) params["timeoutMs"] = *ms;
        return NavRequest{"wait", std::move(params)};
    }
    if (verb == "skills") return NavRequest{"skills", object_of({{"origin", at(1)}})};
    if (verb == "skill") return skill_request(a);
    return fail(unknown_word_message("nav command", verb, "nav ", kKnownWords, "`tarn nav --help`"));
}

std::string nav_pages_text(const Json& reply) {
    const Json* pages = json_arr(reply, "pages");
    if (!pages || pages->empty()) return "no pages open\n";
    std::string out;
    for (const Json& p : *pages) {
        out += fmt::format("  {}{}  {}\n", str_or_empty(p, "page"), json_bool(p, "active") == true ? " *" : "",
                           str_or_empty(p, "url"));
        if (std::string title = str_or_empty(p, "title"); !title.empty()) out += fmt::format("        {}\n", title);
    }
    return terminal_safe(out);
}

std::string nav_read_text(std::string_view page, const Json& reply) {
    std::string out;
    if (auto text = json_str(reply, "text")) out += *text + "\n";
    if (const Json* refs = json_arr(reply, "refs"); refs && !refs->empty()) {
        out += fmt::format("\n--- elements ({}) ---\n", refs->size());
        for (const Json& r : *refs)
            out += fmt::format("  {:<6} {:<10} {}{}\n", terminal_safe(str_or_empty(r, "ref")),
                               terminal_safe(str_or_empty(r, "role")), str_or_empty(r, "name"),
                               json_bool(r, "enabled") == false ? "  [disabled]" : "");
    }
    if (const Json* more = json_obj(reply, "more"))
        if (auto cursor = json_u64(*more, "cursor"))
            out += fmt::format("\n(more: tarn nav read {} --cursor {})\n", page, *cursor);
    return terminal_safe(out);
}

namespace {

asio::awaitable<Result<void>> nav_run(std::vector<std::string> words) {
    ParsedArgs a = nav_words(words);
    const std::string verb = a.positionals.empty() ? "" : a.positionals[0];
    if (args_have_help_flag(words) || verb.empty() || verb == "help") {
        plat::print_out(nav_help_text());
        co_return Result<void>{};
    }
    if (verb == "list" || verb == "ls") co_return co_await nav_list_command(args_has_flag(a.flags, "json"));
    // Arguments of a co_await are named first: g++ 12 mishandles temporaries built inside one.
    if (verb == "use") {
        std::string name = a.positionals.size() > 1 ? a.positionals[1] : std::string();
        co_return co_await nav_use_command(std::move(name));
    }
    auto request = nav_request(a);
    if (!request) co_return fail(request.error());
    std::optional<std::string> browser = flag(a, "browser");
    auto reply = co_await nav_call(std::move(browser), std::move(request->method), std::move(request->params));
    if (!reply) co_return fail(reply.error());
    co_return print_reply(a, *reply);
}

}  // namespace

asio::awaitable<Result<void>> nav_command(std::vector<std::string> words) {
    auto done = co_await nav_run(std::move(words));
    // Browser names and call failures come from the listing, the relay or the browser itself.
    if (!done) co_return fail(terminal_safe(done.error().message));
    co_return done;
}

}  // namespace tarn::workspace
