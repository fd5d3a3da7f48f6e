// The stand-in server with fake machines registered on its mesh: calls from the client core go
// through the real relay to machines that answer from a script (tests/standins/fake_machine.py).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/credentials/login.hpp"
#include "foundation/http/url.hpp"
#include "mesh/sockets/docwire.hpp"
#include "remote/servicecall.hpp"
#include "support/testing.hpp"

namespace tarn::remote::testing_mesh {

// {"sub":"user-1","workspace":"ws-1"} as an unsigned token.
inline std::string token() { return "e30.eyJzdWIiOiJ1c2VyLTEiLCJ3b3Jrc3BhY2UiOiJ3cy0xIn0.sig"; }

struct MeshFixture {
    test::Standin standin;
    Credentials creds{standin.url(), token()};

    // One process serving the machines `names` (service ids "tarnkit-machine-<name>").
    std::unique_ptr<test::Standin> fake(std::vector<std::string> names, std::optional<std::string> script = {}) {
        std::vector<std::string> args{"--url", standin.url(), "--ws", "ws-1", "--token", token()};
        for (auto& n : names) args.insert(args.end(), {"--name", n});
        if (script) args.insert(args.end(), {"--script", *script});
        return std::make_unique<test::Standin>(args, "fake_machine.py");
    }

    void registry(const Json& doc) {
        using namespace std::chrono_literals;
        auto c = test::run(
            mesh::doc_connect(5s, http_to_ws_url(standin.url()), "ws-1", "tarnkit-sessions", nullptr, token()));
        ASSERT_TRUE(c) << c.error().message;
        ASSERT_TRUE(test::run(mesh::doc_patch(*c, std::nullopt, doc)));
        test::run(mesh::doc_close(*c));
    }

    // Every service call the relay took, as the stand-in journalled it.
    std::vector<Json> posts() {
        std::vector<Json> out;
        for (const Json& e : standin.journal())
            if (e.value("kind", "") == "http" && e.value("method", "") == "POST" &&
                e.value("path", "").find("/services/") != std::string::npos)
                out.push_back(e);
        return out;
    }
};

}  // namespace tarn::remote::testing_mesh
