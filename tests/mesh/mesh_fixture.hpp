// Shared pieces of the mesh link tests: the stand-in's mesh URL and control surface, waiting for
// a condition with a bound, and reading the journal's WebSocket frames.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "mesh/mesh.hpp"
#include "support/testing.hpp"

namespace tarn::mesh::testing {

inline std::string mesh_url(const test::Standin& s, const std::string& ws = "ws-1") {
    return fmt::format("ws://127.0.0.1:{}/{}/ws", s.port(), ws);
}

// One HTTP/1.1 exchange with the stand-in's control surface; the answer's body as JSON.
inline Json control(const test::Standin& s, const std::string& method, const std::string& path, const Json& body = {}) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), uint16_t(s.port())});
    std::string payload = body.is_null() ? "" : body.dump();
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  method, path, payload.size(), payload);
    asio::write(sock, asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(out), ec);
    auto at = out.find("\r\n\r\n");
    if (at == std::string::npos) return nullptr;
    return json_parse(out.substr(at + 4)).value_or(Json(nullptr));
}

inline Json send_to_client(const test::Standin& s, const Json& what) {
    return control(s, "POST", "/_standin/mesh/send", what);
}

// Polls `cond` every 20 ms for at most `limit`; its last answer.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// The journal's WebSocket frames, each with its payload as bytes ("data").
struct WsFrame {
    std::string dir, type, data;
};
inline std::vector<WsFrame> ws_frames(test::Standin& s) {
    std::vector<WsFrame> out;
    for (const auto& e : s.journal()) {
        if (e.value("kind", "") != "ws") continue;
        WsFrame f{e.value("dir", ""), e.value("type", ""), ""};
        if (e.contains("text")) f.data = e["text"].get<std::string>();
        if (e.contains("b64")) {
            auto b = base64_decode(e["b64"].get<std::string>());
            if (b) f.data.assign(b->begin(), b->end());
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Text frames from the client whose JSON `type` is `type`.
inline std::vector<Json> sent_frames(test::Standin& s, const std::string& type) {
    std::vector<Json> out;
    for (auto& f : ws_frames(s)) {
        if (f.dir != "in" || f.type != "text") continue;
        auto j = json_parse(f.data);
        if (j && j->is_object() && j->value("type", "") == type) out.push_back(*j);
    }
    return out;
}

// Runs `task(i)` for i in [0, n) all at once on the shared runtime and waits for every one.
inline void all_at_once(int n, const std::function<asio::awaitable<void>(int)>& task) {
    std::vector<std::future<void>> done;
    for (int i = 0; i < n; ++i) done.push_back(asio::co_spawn(runtime().io(), task(i), asio::use_future));
    for (auto& d : done) d.get();
}

// This computer's device key, as a service's `devicePubkey` names it; and a service record that
// names `key` (none without), to which calls are sealed end to end when it is this computer's.
inline std::string own_device_key_hex() {
    auto key = device_identity_key();
    if (!key) throw std::runtime_error(key.error().message);
    return hex_lower(device_public_key(*key));
}

inline Json service_with_key(const std::string& id, std::optional<std::string> key) {
    Json config = {{"type", "test"}};
    if (key) config["devicePubkey"] = *key;
    return {{"id", id}, {"name", id}, {"config", config}};
}

inline MeshClientPtr connect_or_throw(const std::string& url, std::chrono::milliseconds request_timeout,
                                      LinkEndedPtr ended = std::make_shared<LinkEnded>(),
                                      InboundQueuePtr inbound = nullptr, MeshLinkSettings settings = {},
                                      std::optional<std::string> token = "tok") {
    auto c = test::run(mesh_connect(request_timeout, url, std::move(ended), std::move(token), std::move(inbound),
                                    settings));
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
}

}  // namespace tarn::mesh::testing
