// A fake container runtime for one test: tests/standins/fake_docker.py first on PATH as `docker`,
// its state, journal and switches in a folder of the test's own, and a state directory beside them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "support/testing.hpp"

namespace tarn::hosting {

// Members are built in the order written and destroyed in reverse: the paths need `root`, the
// variables need the paths, and the folder outlives the variables that point into it.
struct FakeDocker {
    using ScopedEnv = test::ScopedEnv;
    using TempDir = test::TempDir;
    using path = std::filesystem::path;
    TempDir root;
    path bin = root / "bin";
    path state = root / "state.json";
    path log = root / "log.jsonl";
    path config = root / "config.json";
    path home = root / "tarn-home";
    // Replaces PATH: the fake is found first, and the system folders stay for the interpreter its
    // script needs.
    ScopedEnv path_env{"PATH", bin.string() + ":/usr/bin:/bin"};
    ScopedEnv state_env{"FAKE_DOCKER_STATE", state.string()};
    ScopedEnv log_env{"FAKE_DOCKER_LOG", log.string()};
    ScopedEnv config_env{"FAKE_DOCKER_CONFIG", config.string()};
    ScopedEnv tarn_home{"TARN_HOME", home.string()};
    ScopedEnv docker_host{"DOCKER_HOST", std::nullopt};

    explicit FakeDocker(const char* state_json = R"({"containers": [], "images": []})") {
        std::filesystem::create_directories(bin);
        std::filesystem::create_symlink(test::source_dir() + "/tests/standins/fake_docker.py", bin / "docker");
        test::write_file(state, state_json);
        test::write_file(config, "{}");
    }
    // Overwrites the whole file, so switches from an earlier call are gone unless repeated.
    void set(const char* switches) { test::write_file(config, switches); }
    std::vector<Json> calls() const {
        std::vector<Json> out;
        // The constructor creates no log, so a missing file means no calls yet.
        if (!std::filesystem::exists(log)) return out;
        // Blank pieces, such as the one after the last newline, are skipped because Json::parse
        // throws on them.
        for (const auto& line : split(test::read_file(log), '\n'))
            if (!trim(line).empty()) out.push_back(Json::parse(line));
        return out;
    }
    // Compares the first argument only, so a verb that appears later in a command does not count.
    bool journalled(const std::string& verb) const {
        for (const auto& c : calls())
            if (!c["argv"].empty() && c["argv"][0] == verb) return true;
        return false;
    }
};

}  // namespace tarn::hosting
