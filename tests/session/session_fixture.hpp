// Shared by the session tests: a session manager of workspace "ws1" on the stand-in, reading and
// presetting the stand-in's documents, and the requests the stand-in journaled.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "foundation/http/client.hpp"
#include "mesh/link/frame.hpp"
#include "session/manager.hpp"
#include "support/testing.hpp"

namespace tarn::session::testing {

using namespace std::chrono_literals;
using test::run;

// One operation request the stand-in received on a socket, with its arrival time (seconds).
struct Op {
    double t = 0;
    Json header;  // the text frame, or a binary frame's header
    std::string body;
};

struct ManagerFixture {
    test::Standin s;
    std::shared_ptr<LiveSessions> live = std::make_shared<LiveSessions>();
    ManagerHandle m = session_manager_new(s.url() + "/", "ws1", Credentials{.server = s.url(), .token = "tok"}, live,
                                          "m1", "host1");

    // The document as the stand-in holds it (null when never written).
    Json doc(const std::string& name) {
        auto r = run(http_exchange("GET", s.url() + "/_standin/docs/ws1/" + name, std::nullopt, std::nullopt,
                                   std::nullopt));
        if (!r) throw std::runtime_error(r.error().message);
        return json_parse(r->body).value_or(Json::object()).value("doc", Json(nullptr));
    }
    void preset(const std::string& name, const Json& value) {
        auto r = run(http_exchange("PUT", s.url() + "/_standin/docs/ws1/" + name, std::nullopt, json_compact(value),
                                   "application/json"));
        if (!r || r->status != 200) throw std::runtime_error("preset failed");
    }

    // Our operation requests on the socket of document `name`.
    std::vector<Op> ops(const std::string& name) {
        std::vector<Op> out;
        const std::string path = "/ws1/docs/" + name + "/ws";
        for (auto& e : s.journal()) {
            if (e.value("kind", "") != "ws" || e.value("path", "") != path || e.value("dir", "") != "in") continue;
            Op op{e.value("t", 0.0), nullptr, {}};
            if (e.value("type", "") == "text") {
                op.header = json_parse(e.value("text", "")).value_or(Json(nullptr));
            } else if (e.value("type", "") == "binary") {
                auto bytes = base64_decode(e.value("b64", "")).value_or(Bytes{});
                auto fr = mesh::meshframe_decode(std::string(bytes.begin(), bytes.end()));
                if (!fr) continue;
                op.header = fr->header;
                op.body = fr->body;
            }
            if (op.header.is_object() && op.header.contains("op")) out.push_back(std::move(op));
        }
        return out;
    }
    std::vector<Op> patches(const std::string& name) {
        std::vector<Op> out;
        for (auto& op : ops(name))
            if (op.header.value("op", "") == "patch") out.push_back(std::move(op));
        return out;
    }

    // The bodies of the HTTP requests to `path`, parsed in member order.
    std::vector<Json> posts(const std::string& path) {
        std::vector<Json> out;
        for (auto& e : s.journal())
            if (e.value("kind", "") == "http" && e.value("path", "") == path)
                out.push_back(json_parse(e.value("text", "")).value_or(Json(nullptr)));
        return out;
    }

    void put_row(const std::string& id, Json metadata) {
        live->put(SessionRow{id, "/work/" + id, "daemon", "ws1", std::move(metadata)});
    }
};

// One state directory for every test of the process that needs this device's key: the key is kept
// per state directory and its fingerprint for the life of the process. Each test gets it without
// session folders: a seal marker an earlier test left would hold a session of the same id to that
// test's key.
inline std::string keyed_state_dir() {
    static test::TempDir dir;
    std::error_code ec;
    std::filesystem::remove_all(dir.path() / "sessions", ec);
    return dir.path().string();
}

// How often `needle` occurs in `text`.
inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace tarn::session::testing
