// Shared by the document and log socket tests: the stand-in, short keepalive timings, and the
// frames the stand-in journaled for one socket.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/encoding.hpp"
#include "mesh/link/frame.hpp"
#include "mesh/sockets/wiresock.hpp"
#include "support/testing.hpp"

namespace tarn::mesh::testwire {

using namespace std::chrono_literals;
using test::run;

// Pings every 100 ms and gives up after 1.5 s of silence: seconds past a ping, so only a silent server ends it.
inline WireTimings fast() { return {std::chrono::milliseconds(100), std::chrono::milliseconds(1500)}; }

inline std::string ws_server(const test::Standin& s) { return fmt::format("ws://127.0.0.1:{}", s.port()); }

// One journaled frame of a socket, decoded: text frames as JSON, binary frames as header + body.
struct Seen {
    std::string dir;   // "in" (from us) or "out"
    std::string type;  // "text", "binary" or "close"
    Json json;         // text: the parsed frame; binary: the header
    std::string body;  // binary only
};

inline std::vector<Seen> frames(test::Standin& s, const std::string& path) {
    std::vector<Seen> out;
    for (auto& e : s.journal()) {
        if (e.value("kind", "") != "ws" || e.value("path", "") != path) continue;
        Seen f{e["dir"], e["type"], nullptr, {}};
        if (f.type == "text") {
            f.json = json_parse(e["text"].get<std::string>()).value_or(Json(e["text"]));
        } else if (f.type == "binary") {
            auto bytes = base64_decode(e["b64"].get<std::string>()).value_or(Bytes{});
            auto fr = meshframe_decode(std::string(bytes.begin(), bytes.end()));
            if (fr) {
                f.json = fr->header;
                f.body = fr->body;
            }
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Our requests on the socket (text and binary), skipping pings and the connect frame.
inline std::vector<Seen> requests(test::Standin& s, const std::string& path) {
    std::vector<Seen> out;
    for (auto& f : frames(s, path))
        if (f.dir == "in" && f.type != "close" && f.json.is_object() && f.json.contains("op")) out.push_back(f);
    return out;
}

// Waits (at most ~3 s) until the stand-in has journaled our close of the socket.
inline bool saw_close(test::Standin& s, const std::string& path) {
    for (int i = 0; i < 60; ++i) {
        for (auto& f : frames(s, path))
            if (f.dir == "in" && f.type == "close") return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Runs `op` twice so that both wait at once: the second starts 100 ms after the first.
template <class T>
std::vector<T> two_waiting(std::function<asio::awaitable<T>()> op) {
    // Both branches on one strand, as every wait on two things at once.
    return run(on_a_strand([op]() -> asio::awaitable<std::vector<T>> {
        using namespace asio::experimental::awaitable_operators;
        auto later = [op]() -> asio::awaitable<T> {
            asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
            co_await t.async_wait(asio::use_awaitable);
            co_return co_await op();
        };
        auto [a, b] = co_await (op() && later());
        co_return std::vector<T>{std::move(a), std::move(b)};
    }()));
}

// Runs `task(i)` for i in [0, n) all at once on the shared runtime and waits for every one.
inline void all_at_once(int n, const std::function<asio::awaitable<void>(int)>& task) {
    std::vector<std::future<void>> done;
    for (int i = 0; i < n; ++i) done.push_back(asio::co_spawn(runtime().io(), task(i), asio::use_future));
    for (auto& d : done) d.get();
}

inline bool notified_within(const std::shared_ptr<Notify>& n, Nanos d) { return run(n->wait_for(d)); }
// Waits for the notice itself, however busy the machine: the bound only ends a test whose notice
// never comes. A window that checks for no notice takes notified_within.
inline bool notified(const std::shared_ptr<Notify>& n) { return notified_within(n, std::chrono::seconds(60)); }

}  // namespace tarn::mesh::testwire
