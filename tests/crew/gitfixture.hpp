// Small git fixtures for the crew tests: shell steps run in a folder with a fixed identity, a
// fresh repository on `main`, and a fake `git` put first on PATH for the runner's own behaviour.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text.hpp"
#include "crew/gates/ledgercover.hpp"
#include "gate/cover.hpp"
#include "support/testing.hpp"

namespace tarn::crew::gitfix {

// Runs `script` with /bin/sh in `dir`; a failing step fails the test and answers its output.
inline std::string sh(const std::filesystem::path& dir, const std::string& script) {
    auto r = tarn::test::run_process({"/bin/sh", "-c", "set -e\n" + script},
                                     {{"GIT_AUTHOR_NAME", "t"},
                                      {"GIT_AUTHOR_EMAIL", "t@t"},
                                      {"GIT_COMMITTER_NAME", "t"},
                                      {"GIT_COMMITTER_EMAIL", "t@t"},
                                      {"GIT_CONFIG_NOSYSTEM", "1"}},
                                     dir);
    EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.out << r.err;
    return r.out;
}

// Writes `text` to `p`, creating the missing parent directories.
inline void put(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    tarn::test::write_file(p, text);
}

// `init` makes a bare `origin.git` and a clone `lead` on `main` with one pushed commit.
struct Repo {
    tarn::test::TempDir tmp;
    std::filesystem::path origin = tmp / "origin.git";
    std::filesystem::path lead = tmp / "lead";
    Repo() {
        sh(tmp.path(),
           "git init -q --bare -b main origin.git\n"
           "git clone -q origin.git lead 2>/dev/null\n"
           "cd lead && git checkout -q -b main 2>/dev/null || true\n"
           "echo a > a.txt && git add a.txt && git commit -qm first && git push -q origin main\n");
    }
    // Pushes `k` commits to origin from a second clone, touching `file`.
    void advance_origin(int k, const std::string& file = "other.txt") {
        sh(tmp.path(), "[ -d peer ] || git clone -q origin.git peer 2>/dev/null; cd peer && git pull -q origin main");
        for (int i = 0; i < k; ++i) commit(tmp / "peer", file, "upstream " + std::to_string(i));
        sh(tmp / "peer", "git push -q origin HEAD:main");
    }
    // Commits one line to `file` in `dir` with message `msg`.
    void commit(const std::filesystem::path& dir, const std::string& file, const std::string& msg) {
        sh(dir, "mkdir -p \"$(dirname '" + file + "')\" && echo '" + msg + "' >> '" + file + "' && git add '" + file +
                    "' && git commit -qm '" + msg + "'");
    }
};

// A `git` that is this shell script, first on PATH for the life of the object.
struct FakeGit {
    tarn::test::TempDir dir;
    tarn::test::ScopedEnv path;
    explicit FakeGit(const std::string& body)
        : path("PATH", (dir.path().string() + ":" + std::getenv("PATH"))) {
        tarn::test::write_file(dir / "git", "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(dir / "git", std::filesystem::perms::owner_all);
    }
};

// A stand-in crew repository (tests/standins/crewrepo.py: a bare `origin.git`, the lead on `main`,
// the stand-in gate as tools/cargo-test-gate.sh) with the gate's verdict directory pointed into it.
struct CrewRepo {
    tarn::test::TempDir tmp;
    std::filesystem::path fx = tmp / "fx";
    std::filesystem::path lead = fx / "lead";
    std::filesystem::path verdicts = tmp / "verdicts";
    tarn::test::ScopedEnv verdict_env{"TARN_GATE_VERDICT_DIR", verdicts.string()};
    CrewRepo() { crewrepo({"init", fx.string()}); }
    std::string crewrepo(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/python3", tarn::test::source_dir() + "/tests/standins/crewrepo.py"};
        if (args.front() != "init") argv.insert(argv.end(), {"--fx", fx.string()});
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = tarn::test::run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return std::string(trim(r.out));
    }
    std::filesystem::path child(const std::string& name, int commits = 1) {
        return crewrepo({"child", name, "--commits", std::to_string(commits)});
    }
    // Runs the stand-in gate in `tree`, filing its record in `dir`; answers the tree's HEAD.
    std::string gate(const std::filesystem::path& tree, const std::filesystem::path& dir) {
        auto r = tarn::test::run_process({"/bin/sh", "tools/cargo-test-gate.sh"},
                                         {{"TARN_GATE_VERDICT_DIR", dir.string()}}, tree);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return *::tarn::gate::head_sha(tree);
    }
    LedgerCover cover(const std::string& branch, const std::filesystem::path& dir) {
        return ledger_cover(dir, MergeBackInput{.project_root = lead.string(), .branch = branch, .base_branch = "main"});
    }
};

}  // namespace tarn::crew::gitfix
