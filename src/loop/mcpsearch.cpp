/*
 * Reads JSON-RPC messages from standard input, turns a `tools/call` into one GET on the search
 * service and writes each reply to standard output. mcp_search_command runs the loop and owns the
 * McpSearchServer, whose address and token are filled in before the first line is read.
 * mcp_search_reply picks the method and hands a call to run_tool, which checks the arguments and
 * the credential before it touches the network and lets mcp_search_text lay out the answer. A
 * failed call comes back as a tool result with `isError` set, protocol faults as JSON-RPC errors,
 * and a failing standard stream ends the command.
 */
#include "loop/mcpsearch.hpp"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/http/url.hpp"
#include "platform/files.hpp"

namespace tarn::loop {

namespace {

constexpr std::string_view kDefaultSearchUrl = "https://search.vexil.dev";
constexpr const char* kSources[] = {"web", "wikipedia", "github", "npm", "mdn", "hackernews", "crossref"};
// Used in the tool's description only: a call without a usable `limit` sends no limit parameter,
// so changing this number changes the text and not the request.
constexpr uint64_t kDefaultLimit = 8;
constexpr uint64_t kMaxLimit = 20;
// Counted in bytes, before the truncation notice is added.
constexpr size_t kTextCap = 48000;

Json reply_result(const Json& id, Json result) {
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["result"] = std::move(result);
    return r;
}

Json reply_error(const Json& id, int code, std::string message) {
    Json e = Json::object();
    e["code"] = code;
    e["message"] = std::move(message);
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["error"] = std::move(e);
    return r;
}

// A failed call is still a successful JSON-RPC reply: the failure is told by `isError` and the
// text, so the reason reaches the agent as content.
Json tool_result(const Json& id, std::string text, bool is_error) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    Json result = Json::object();
    result["content"] = Json::array({std::move(item)});
    result["isError"] = is_error;
    return reply_result(id, std::move(result));
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

asio::awaitable<Json> run_tool(const McpSearchServer& server, const Json& id, const Json& params) {
    const std::string name = json_str(params, "name").value_or("");
    if (name != "web_search") co_return tool_result(id, fmt::format("unknown tool '{}'", name), true);
    const Json* args_p = json_obj(params, "arguments");
    const Json args = args_p ? *args_p : Json::object();
    const std::string query(trim(json_str(args, "query").value_or("")));
    if (query.empty()) co_return tool_result(id, "web_search needs a non-empty `query`.", true);
    // A source outside kSources raises no error and the search goes to `web`. The match is exact,
    // so "GitHub" also ends up there.
    std::string source = "web";
    if (auto s = json_str(args, "source"))
        for (const char* known : kSources)
            if (*s == known) source = known;
    // A negative, fractional or textual limit counts as absent. 50 is sent as 20, and 0 is sent as
    // 0. The signed read also drops unsigned values too large for int64_t, since they turn
    // negative.
    std::optional<uint64_t> limit;
    if (auto it = args.find("limit"); it != args.end() && (it->is_number_unsigned() || it->is_number_integer()) &&
                                      it->get<int64_t>() >= 0)
        limit = std::min<uint64_t>(it->get<uint64_t>(), kMaxLimit);
    // A blank token counts as no credential. The text says outright that this is no search result,
    // so that an agent does not take it for an empty one.
    if (!server.token || trim(*server.token).empty())
        co_return tool_result(id,
                              "web_search is unavailable: this machine has no mesh credential, so the search service "
                              "cannot be opened. Run `tarn login` on this machine. This is a configuration problem "
                              "and NOT evidence that nothing exists.",
                              true);
    // Both values are percent-encoded, so a "&" inside the query cannot start another parameter.
    std::string url = fmt::format("{}/search?q={}&source={}", server.base_url, url_encode_component(query),
                                  url_encode_component(source));
    if (limit) url += fmt::format("&limit={}", *limit);
    // Shared by a refused address and a failed exchange, which the agent sees in the same form.
    auto transport_failure = [&](std::string_view error) {
        return tool_result(id,
                           fmt::format("web_search failed: could not reach the search service — {}. This is a "
                                       "transport problem and NOT evidence that nothing exists.",
                                       error),
                           true);
    };
    // Must stay ahead of json_request, which carries the token: when the address is refused, no
    // request is made.
    if (auto allowed = token_url_check(server.base_url, "the search service"); !allowed)
        co_return transport_failure(allowed.error().message);
    auto answer = co_await json_request("GET", url, *server.token, std::nullopt);
    if (!answer) co_return transport_failure(answer.error().message);
    co_return tool_result(id, mcp_search_text(source, query, *answer), false);
}

}  // namespace

// A value of "//" shrinks to nothing here and so reads as unset.
std::string mcp_search_base_url() {
    const char* v = std::getenv("TARN_SEARCH_URL");
    std::string_view s = v ? trim(v) : std::string_view{};
    while (s.ends_with('/')) s.remove_suffix(1);
    s = trim(s);
    return s.empty() ? std::string(kDefaultSearchUrl) : std::string(s);
}

Json mcp_search_tool() {
    std::vector<std::string> sources(std::begin(kSources), std::end(kSources));
    Json query = Json::object();
    query["type"] = "string";
    query["description"] = "What to search for.";
    Json source = Json::object();
    source["type"] = "string";
    // Built from the same table run_tool checks against, so a source added to kSources is both
    // offered and accepted.
    source["enum"] = sources;
    source["description"] = "Which index to search. Defaults to `web`.";
    Json limit = Json::object();
    limit["type"] = "integer";
    limit["description"] = fmt::format("How many results. Default {}, max {}.", kDefaultLimit, kMaxLimit);
    Json props = Json::object();
    props["query"] = std::move(query);
    props["source"] = std::move(source);
    props["limit"] = std::move(limit);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = Json::array({"query"});
    Json tool = Json::object();
    tool["name"] = "web_search";
    tool["description"] = fmt::format(
        "Search the web for CURRENT information and return result snippets with URLs. This reaches the self-hosted "
        "`vexil-search` index and is offered ALONGSIDE the built-in {} tool, which stays available — prefer this one "
        "for technical and multi-term queries, where it was measured returning better results. Pick a vertical "
        "`source` when the question has an obvious home ({}). Returns snippets only: follow up with WebFetch to read "
        "a page.",
        "WebSearch", joined(sources, ", "));
    tool["inputSchema"] = std::move(schema);
    return tool;
}

// Without a `results` array the answer counts as zero results, not as a failure.
std::string mcp_search_text(std::string_view source, std::string_view query, const Json& answer) {
    const Json* results = json_arr(answer, "results");
    const size_t n = results ? results->size() : 0;
    // Entries without a name are left out. A backend that gave five hits shows as "npm (5)", and
    // one without a count as "npm (0)".
    std::vector<std::string> answered, failed;
    if (const Json* a = json_arr(answer, "answered"))
        for (const Json& e : *a)
            if (auto name = json_str(e, "name")) answered.push_back(fmt::format("{} ({})", *name, json_u64(e, "count").value_or(0)));
    if (const Json* f = json_arr(answer, "failed"))
        for (const Json& e : *f)
            if (auto name = json_str(e, "name"))
                failed.push_back(fmt::format("{} — {}", *name, json_str(e, "reason").value_or("no reason given")));
    std::string text = fmt::format("{} search for \"{}\" — {} results", source, query, n);
    if (!answered.empty()) text += " from " + joined(answered, ", ");
    text += "\n";
    if (!failed.empty()) text += "Backends that did not answer: " + joined(failed, "; ") + "\n";
    if (const Json* d = json_obj(answer, "degraded"))
        if (auto note = json_str(*d, "note"); note && !trim(*note).empty())
            text += fmt::format("\n⚠ {}\n", trim(*note));
    // Two kinds of empty are kept apart: with no failed backend the index really had nothing,
    // while with a failure the agent is told to retry.
    if (n == 0) {
        text += failed.empty() ? "\nNo results. This is the index's answer, not a transport failure.\n"
                               : "\nNo results, and that is NOT evidence that nothing exists: every backend named "
                                 "above failed. Retry, or try a vertical `source`.\n";
        // Returning here also keeps the loop below from following a null `results`, because n is 0
        // when the array is missing.
        return text;
    }
    size_t i = 0;
    for (const Json& r : *results) {
        text += fmt::format("\n{}. {}\n   {}\n", ++i, json_str(r, "title").value_or("(untitled)"),
                            json_str(r, "url").value_or(""));
        if (auto snippet = json_str(r, "snippet"); snippet && !snippet->empty()) text += "   " + *snippet + "\n";
        if (const Json* engines = json_arr(r, "engines"); engines && !engines->empty()) {
            std::vector<std::string> names;
            for (const Json& e : *engines)
                if (e.is_string()) names.push_back(e.get<std::string>());
            text += "   engines: " + joined(names, ", ") + "\n";
        }
    }
    if (text.size() > kTextCap) {
        // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
        // would split a character, so it moves back: a three-byte character starting at 47999 puts
        // a continuation byte at 48000, end becomes 47999 and the whole character goes.
        size_t end = kTextCap;
        while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
        text += "\n… truncated (result set exceeded the per-call output cap).\n";
    }
    return text;
}

// `server` is used by reference across the search's suspension, so it must outlive the awaited
// reply.
asio::awaitable<std::optional<Json>> mcp_search_reply(const McpSearchServer& server, std::string line) {
    std::string_view text = trim(line);
    if (text.empty()) co_return std::nullopt;
    auto msg = json_parse(text);
    // The id could not be read from a broken line, so the error carries a null one.
    if (!msg) co_return reply_error(nullptr, -32700, "parse error: " + msg.error().message);
    // No `id` means a notification, which gets no reply. Neither does valid JSON that is not an
    // object, such as a batch array. An `id` of null is present and is answered.
    if (!msg->is_object() || !msg->contains("id")) co_return std::nullopt;
    const Json id = (*msg)["id"];
    const std::string method = json_str(*msg, "method").value_or("");
    const Json* params_p = json_obj(*msg, "params");
    const Json params = params_p ? *params_p : Json::object();
    if (method == "initialize") {
        Json result = Json::object();
        // The client's own protocol version is echoed, and the fixed one is used only when it
        // names none.
        result["protocolVersion"] = json_str(params, "protocolVersion").value_or("2024-11-05");
        result["capabilities"] = Json{{"tools", Json::object()}};
        result["serverInfo"] = Json{{"name", "vexil_search"}, {"version", "0.0.1"}};
        co_return reply_result(id, std::move(result));
    }
    if (method == "tools/list") co_return reply_result(id, Json{{"tools", Json::array({mcp_search_tool()})}});
    if (method == "tools/call") co_return co_await run_tool(server, id, params);
    if (method == "ping") co_return reply_result(id, Json::object());
    co_return reply_error(id, -32601, "method not found: " + method);
}

asio::awaitable<Result<void>> mcp_search_command(std::vector<std::string>) {
    McpSearchServer server;
    // Address and credential are read once, so a later login takes effect only after a restart.
    server.base_url = mcp_search_base_url();
    if (auto creds = credentials_load()) server.token = creds->token;
    for (;;) {
        // Standard input is read on the blocking pool, so a search's exchange keeps its threads.
        struct Line {
            bool end = false;
            std::string text;
            int error = 0;
        };
        auto read_line = [] {
            Line out;
            // fgets fills at most 8191 bytes a pass, so a longer line is gathered over several
            // passes until its newline arrives.
            char buf[8192];
            for (;;) {
                if (!std::fgets(buf, sizeof buf, stdin)) {
                    // errno may still be 0 after a failed read. EIO keeps `error` nonzero, which
                    // is how the caller notices the failure.
                    if (std::ferror(stdin)) out.error = errno ? errno : EIO;
                    // A last line without a newline is not the end yet: it is served, and the next
                    // read reports the end.
                    out.end = out.text.empty() || out.error;
                    return out;
                }
                out.text.append(buf);
                if (!out.text.empty() && out.text.back() == '\n') return out;
            }
        };
        Line line = co_await run_blocking(read_line);
        if (line.error) co_return failf("could not read standard input: {}", std::strerror(line.error));
        if (line.end) co_return Result<void>{};
        // The newline goes first because the "\r" of a CRLF ending sits before it.
        if (line.text.ends_with('\n')) line.text.pop_back();
        if (line.text.ends_with('\r')) line.text.pop_back();
        auto reply = co_await mcp_search_reply(server, std::move(line.text));
        if (!reply) continue;
        // The compact form escapes newlines inside strings, so a reply stays on one line as the
        // framing needs.
        if (auto written = plat::write_standard_output(json_compact(*reply) + "\n"); !written)
            co_return fail(written.error().context("could not write a reply to standard output"));
    }
}

}  // namespace tarn::loop
