// Shared by the tests that open session keys or write a session's transcript: a manager on the
// stand-in whose device key the stand-in's keyring wraps, sealed and plaintext session documents,
// the entries of a chat log as stored (with their `enc`) and opened, and a session's spool.
#pragma once

#include <openssl/sha.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "foundation/e2e.hpp"
#include "foundation/credentials/keywrap.hpp"
#include "foundation/credentials/workspacekey.hpp"
#include "mesh/sockets/e2elog.hpp"
#include "session/chatlog/notices.hpp"
#include "session/chatlog/sessionkey.hpp"
#include "session_fixture.hpp"

namespace tarn::session::testing {

class TranscriptFixture : public ::testing::Test {
protected:
    TranscriptFixture() {
        workspace_keys_cache_forget("ws1");
        workspace_keys_reread_reset();
        f.s.set_switch("wk_devices", Json::array({hex_lower(device.public_key)}));
    }

    test::ScopedEnv env{"TARN_HOME", keyed_state_dir()};
    DevicePrivateKey device = *device_identity_key();
    ManagerFixture f;

    // The stand-in's workspace key of an epoch.
    static Bytes standin_key(uint64_t epoch) {
        std::string text = fmt::format("ws1:{}", epoch);
        Bytes out(32);
        SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data());
        return out;
    }
    // Presets `session-<sid>` as a sealed session with a new data key, which it answers.
    Bytes preset_sealed(const std::string& sid) {
        Bytes dek = random_bytes(32);
        auto sealed = e2e_seal(standin_key(1), dek, session_dek_context(sid));
        f.preset("session-" + sid, Json{{"path", "/w"},
                                        {"e2ee", {{"v", 2}, {"epoch", 1}, {"dek", base64_encode(*sealed)}}}});
        return dek;
    }
    void preset_plain(const std::string& sid) { f.preset("session-" + sid, Json{{"path", "/w"}}); }

    // The entries of the session's chat log as the stand-in stores them.
    std::vector<mesh::LogEntry> stored(const std::string& sid) {
        auto conn = run(f.m->logs.get(chat_log_name(sid)));
        if (!conn) throw std::runtime_error(conn.error().message);
        auto rows = run(mesh::log_read(*conn, 0, 1000));
        if (!rows) throw std::runtime_error(rows.error().message);
        return *rows;
    }
    // The entries opened with the data key (none for a plaintext log).
    std::vector<Json> opened(const std::string& sid, const std::optional<Bytes>& dek) {
        std::vector<Json> out;
        for (const auto& e : stored(sid)) {
            std::string plain = e.body;
            if (dek) {
                if (e.enc != "e2e") throw std::runtime_error("a row of a sealed log is not sealed");
                auto box = e2e_open(*dek, Bytes(e.body.begin(), e.body.end()), chat_log_subject("ws1", sid));
                if (!box) throw std::runtime_error(box.error().message());
                plain.assign(box->begin(), box->end());
            }
            out.push_back(json_parse(plain).value_or(Json(nullptr)));
        }
        return out;
    }

    std::filesystem::path spool(const std::string& sid) { return chat_spool_path(f.m->state_dir, sid); }
    // The spool's lines, parsed.
    std::vector<Json> spool_lines(const std::string& sid) {
        std::vector<Json> out;
        std::error_code ec;
        if (!std::filesystem::exists(spool(sid), ec)) return out;
        for (const auto& line : split(test::read_file(spool(sid)), '\n'))
            if (!line.empty()) out.push_back(json_parse(line).value_or(Json(nullptr)));
        return out;
    }
    // The session document's `encryptionError` (null when absent).
    Json banner(const std::string& sid) {
        Json d = f.doc("session-" + sid);
        return d.is_object() ? d.value("encryptionError", Json(nullptr)) : Json(nullptr);
    }
    size_t doc_gets(const std::string& sid) {
        size_t n = 0;
        for (const auto& op : f.ops("session-" + sid)) n += op.header.value("op", "") == "get";
        return n;
    }
    // The arrival times of the appends to the session's chat log.
    std::vector<double> append_times(const std::string& sid) {
        std::vector<double> out;
        for (auto& e : f.s.journal()) {
            if (e.value("kind", "") != "ws" || e.value("dir", "") != "in" ||
                e.value("path", "") != "/ws1/logs/chat-" + sid)
                continue;
            if (e.value("type", "") != "binary") continue;
            auto bytes = base64_decode(e.value("b64", "")).value_or(Bytes{});
            auto fr = mesh::meshframe_decode(std::string(bytes.begin(), bytes.end()));
            if (fr && fr->header.value("op", "") == "append") out.push_back(e.value("t", 0.0));
        }
        return out;
    }
};

}  // namespace tarn::session::testing
