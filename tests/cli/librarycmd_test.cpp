#include <gtest/gtest.h>

#include "cli/agents/librarycmd.hpp"
#include "skills/library/library.hpp"
#include "support/testing.hpp"

namespace tarn::cli {
namespace {

TEST(LibraryCommand, ReadCheckOutcomes) {
    auto transport = [](const char* text) { return std::optional<RequestError>(RequestError(Error(text))); };
    auto refused = [](uint16_t status, const char* text) {
        return std::optional<RequestError>(RequestError(HttpError{status, text}));
    };
    const std::string missing = "  read        NO SUCH WORKSPACE — \"ws-lib\" does not exist on this server\n";
    struct Case {
        std::optional<RequestError> error;
        std::string line;
    } cases[] = {
        {std::nullopt, "  read        ok (anonymous — the collection is public)\n"},
        {refused(404, "artifact not found"),
         "  read        NOT FOUND — the library collection does not exist yet\n"
         "              A maintainer creates it with the first `tarn library publish`.\n"},
        // This program's resolver and another HTTP stack's words for a host that does not exist.
        {transport("Host not found (authoritative)"), missing + "              (Host not found (authoritative))\n"},
        {transport("dns error: failed to lookup address"),
         missing + "              (dns error: failed to lookup address)\n"},
        // A lookup that could not finish is no proof the workspace is missing.
        {transport("Host not found (non-authoritative), try again later"),
         "  read        FAILED — Host not found (non-authoritative), try again later\n"},
        // "404" in a transport error (here the port of the URL) is not the server's answer.
        {transport("no reply within 120s (client deadline) for GET http://h:40404/read"),
         "  read        FAILED — no reply within 120s (client deadline) for GET http://h:40404/read\n"},
        {refused(500, "boom"), "  read        FAILED — HTTP 500: boom\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(library_read_line("ws-lib", c.error), c.line) << (c.error ? c.error->message : "ok");
}

TEST(LibraryCommand, WorkspaceAndServerResolution) {
    test::TempDir home;
    test::ScopedEnv state("TARN_HOME", home.path().string());
    test::ScopedEnv server_env("VEXIL_SERVER_URL", std::nullopt);
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> ws;  // nothing: refused
        bool from_env;
    } cases[] = {
        {std::nullopt, std::string(skills::kDefaultLibraryWorkspace), false},
        {"   ", std::string(skills::kDefaultLibraryWorkspace), false},
        {" ws-lib ", "ws-lib", true},
        {"lib", std::nullopt, true},
    };
    for (const Case& c : cases) {
        test::ScopedEnv env("VEXIL_SKILLS_WORKSPACE", c.env);
        auto ws = skills::skills_workspace();
        EXPECT_EQ(ws ? std::optional<std::string>(*ws) : std::nullopt, c.ws) << c.env.value_or("(unset)");
        EXPECT_EQ(skills::skills_workspace_from_env(), c.from_env);
    }

    // No library server, no login, no server variable: the base cannot be built.
    test::ScopedEnv skills_server("VEXIL_SKILLS_SERVER", std::nullopt);
    EXPECT_FALSE(skills::library_artifacts_base());
    test::write_file(home / "credentials.json", R"({"server": "https://vexil.example.com/", "token": "t"})");
    EXPECT_EQ(skills::library_artifacts_base(), "https://ws-tarnkit-library.vexil.example.com/artifacts");
    test::ScopedEnv named("VEXIL_SKILLS_SERVER", "http://127.0.0.1:9/");
    EXPECT_EQ(skills::library_artifacts_base(), "http://127.0.0.1:9/ws-tarnkit-library/artifacts");
}

}  // namespace
}  // namespace tarn::cli
