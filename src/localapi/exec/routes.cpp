#include "localapi/exec/routes.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "base/runtime.hpp"
#include "base/text.hpp"

namespace tarn::localapi {

namespace {

constexpr size_t kRunBodyLimit = 65'536;
constexpr uint64_t kTailWaitMaxSecs = 50;

// The capability's constraints as the engine takes them; null means none.
std::optional<ExecConstraints> constraints_of(const Json& c) {
    if (!c.is_object()) return std::nullopt;
    ExecConstraints out;
    out.cwd = json_str(c, "cwd");
    if (const Json* allow = json_arr(c, "allow")) {
        out.allow.emplace();
        for (const Json& a : *allow)
            if (a.is_string()) out.allow->push_back(a.get<std::string>());
    }
    out.max_secs = json_u64(c, "max_secs");
    return out;
}

Json body_json(const Request& req) {
    auto parsed = json_parse(req.body());
    return parsed ? std::move(*parsed) : Json(nullptr);
}

std::optional<std::string> body_text(const Json& body, const char* name) {
    if (!body.is_object()) return std::nullopt;
    return json_str(body, name);
}

uint64_t query_u64(const std::map<std::string, std::string>& q, const char* name) {
    auto it = q.find(name);
    if (it == q.end()) return 0;
    return parse_u64_decimal(it->second).value_or(0);
}

boost::asio::awaitable<Response> run_route(const Request& req, std::shared_ptr<ExecState> state, const RouteCtx& ctx) {
    if (req.body().size() > kRunBodyLimit) co_return local_api_error_reply(413, "control body too large");
    const Json body = body_json(req);
    auto command = body_text(body, "command");
    if (!command || trim(*command).empty()) co_return local_api_error_reply(400, "missing command");
    ExecRunRequest run;
    run.constraints = constraints_of(ctx.payload.scope.constraints);
    run.command = std::move(*command);
    run.cwd = body_text(body, "cwd");
    run.idempotency_key = body_text(body, body.contains("idempotencyKey") ? "idempotencyKey" : "idempotency_key");
    run.owner = cap_fingerprint(ctx.payload);
    run.by = "local-api:" + ctx.payload.role;
    auto started = co_await run_blocking([&state, &run] { return exec_run(state, std::move(run)); });
    if (!started) co_return local_api_error_reply(403, started.error().message);
    if (started->is_object()) (*started)["ok"] = true;
    co_return local_api_json_reply(*started);
}

boost::asio::awaitable<Response> tail_route(std::shared_ptr<ExecState> state, const RouteCtx& ctx) {
    const auto q = query_params(ctx.query);
    const auto id_it = q.find("exec");
    if (id_it == q.end() || id_it->second.empty()) co_return local_api_error_reply(400, "missing exec id");
    const std::string id = id_it->second;
    const uint64_t since = query_u64(q, "since");
    const uint64_t wait = std::min(query_u64(q, "wait"), kTailWaitMaxSecs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    const std::string owner = cap_fingerprint(ctx.payload);
    ExecState& st = *state;
    for (;;) {
        auto tail = co_await run_blocking([&st, &id, since, &owner] {
            return exec_tail(st, id, since, std::optional<std::string>(owner));
        });
        if (!tail) co_return local_api_error_reply(404, "no such exec");
        if (!tail->entries.empty() || wait == 0 || std::chrono::steady_clock::now() >= deadline) {
            Json out = Json::object();
            out["entries"] = std::move(tail->entries);
            out["cursor"] = tail->cursor;
            out["more"] = tail->more;
            co_return local_api_json_reply(out);
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(500));
        co_await timer.async_wait(as_tuple);
    }
}

boost::asio::awaitable<Response> status_route(std::shared_ptr<ExecState> state, const RouteCtx& ctx) {
    const auto q = query_params(ctx.query);
    const auto id_it = q.find("exec");
    if (id_it == q.end() || id_it->second.empty()) co_return local_api_error_reply(400, "missing exec id");
    const std::string id = id_it->second;
    const std::string owner = cap_fingerprint(ctx.payload);
    ExecState& st = *state;
    auto status = co_await run_blocking(
        [&st, &id, &owner] { return exec_status(st, id, std::optional<std::string>(owner)); });
    if (!status) co_return local_api_error_reply(404, "no such exec");
    co_return local_api_json_reply(*status);
}

boost::asio::awaitable<Response> stop_route(const Request& req, std::shared_ptr<ExecState> state, const RouteCtx& ctx) {
    // The stop body has no limit of its own; the other control bodies' limit serves.
    if (req.body().size() > kRunBodyLimit) co_return local_api_error_reply(413, "control body too large");
    auto id = body_text(body_json(req), "exec");
    if (!id || id->empty()) co_return local_api_error_reply(400, "missing exec id");
    const std::string owner = cap_fingerprint(ctx.payload);
    ExecState& st = *state;
    auto stopped = co_await run_blocking(
        [&st, &id, &owner] { return exec_stop(st, *id, std::optional<std::string>(owner)); });
    if (!stopped) co_return local_api_error_reply(404, "no such exec");
    co_return local_api_json_reply(*stopped);
}

}  // namespace

boost::asio::awaitable<Response> exec_route(const Request& req, std::shared_ptr<ExecState> state, const RouteCtx& ctx) {
    const auto method = req.method();
    if (ctx.rest == "run" && method == http::verb::post) co_return co_await run_route(req, std::move(state), ctx);
    if (ctx.rest == "tail" && method == http::verb::get) co_return co_await tail_route(std::move(state), ctx);
    if (ctx.rest == "status" && method == http::verb::get) co_return co_await status_route(std::move(state), ctx);
    if (ctx.rest == "stop" && (method == http::verb::post || method == http::verb::delete_))
        co_return co_await stop_route(req, std::move(state), ctx);
    co_return local_api_error_reply(404, "not found");
}

FamilyHandler exec_routes(std::shared_ptr<ExecState> state) {
    return [state](const Request& req, const RouteCtx& ctx) { return exec_route(req, state, ctx); };
}

}  // namespace tarn::localapi
