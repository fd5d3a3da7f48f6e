// `tarn issue` (also `tarn issues`): the family's entry. Before any verb runs it settles, in a
// fixed order, what every verb shares: the verb and whether it exists, the verb's own help, its
// flags, the project root (a linked worktree's is its main checkout), `--json`, whether a backlog
// exists there, whether the sessions that `--session`/`--to` name exist, and this session's
// identity. Then the verb's handler runs, found by a lookup in the handler table; a verb whose
// handler has not landed says so after these checks, never with a fake success.
// Exit statuses: 0 success and help, 1 refusals, 2 no backlog. Runs in the command process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/text.hpp"
#include "issue/storage/record.hpp"
#include "platform/files.hpp"

namespace tarn::issue {

// What a verb handler reads, settled once before it runs.
struct IssueContext {
    std::filesystem::path root;
    std::string verb;
    std::vector<std::string> rest;  // the words after the verb
    bool json = false;
    std::optional<std::string> current_session;  // TARNKIT_SESSION_ID, empty counting as unset
    std::optional<std::string> parent_session;   // TARNKIT_PARENT_SESSION_ID trimmed (read for add)
};

// A handler returns the exit status, or an error the front end prints behind "error: " (status 1).
using IssueVerbFn = boost::asio::awaitable<Result<uint32_t>> (*)(const IssueContext& ctx);

struct IssueHandlerRow {
    std::string_view verb;
    IssueVerbFn run;
};
// Every verb of the family and its handler (`help` is answered before these are looked up).
std::span<const IssueHandlerRow> issue_handler_rows();

// The project root of a directory: the main checkout for a linked worktree, else the nearest
// directory (40 levels up at most) holding `.git` or `.tarnkit`, else the directory itself.
std::filesystem::path resolve_project_root(const std::filesystem::path& start);

// What the verbs print: the platform's progress writers, with control characters escaped on the way
// (titles, bodies, comments and names come from files any workspace member can commit, and nothing
// the verbs write themselves needs one); an issue as its JSON with `--json`, else as `text`, each
// with a newline.
inline void print_err(std::string_view text) { plat::print_err(terminal_safe(text)); }
inline void print_out(std::string_view text) { plat::print_out(terminal_safe(text)); }
void emit_issue(bool json, const Issue& issue, std::string_view text);

// The verbs of this area, each run with a settled context (the dispatcher's step 9).
uint32_t issue_edit(const IssueContext& ctx);
uint32_t issue_triage(const IssueContext& ctx);
uint32_t issue_guide(const IssueContext& ctx);

boost::asio::awaitable<Result<uint32_t>> issue_command(std::vector<std::string> words);

}  // namespace tarn::issue
