#include "workspace/org/policy.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "workspace/org/access.hpp"
#include "workspace/org/columns.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPolicyHelp = R"(tarn org policy — what an ORGANIZATION decides for its own members (asks the CONSOLE)

INSPECT
  tarn org policy list [--org <slug>] [--json]

CONFIGURE
  tarn org policy set-default --org <slug> --runtime <claude|codex|gemini|pi> --mount <mount>
  tarn org policy clear-default --org <slug> --runtime <runtime>
  tarn org policy set-guardian --org <slug> --backend <backend>
  tarn org policy clear-guardian --org <slug>
  tarn org policy set-prefix --org <slug> --file <path>   (`-` reads stdin)
  tarn org policy clear-prefix --org <slug>

  --by <who>            recorded beside the change, so the screen can say who made it
  --console <url>       default {}, or TARN_CONSOLE_URL
  --admin-token <tok>   or CONSOLE_ADMIN_TOKEN

A DEFAULT CANNOT WIDEN ACCESS: it is what gets picked when nothing more specific did, so naming
a mount the organization may not use is REFUSED here rather than at inference time. The console
makes that measurement; this command reports its answer verbatim.
)";

constexpr size_t kLabelColumn = 10;
// A clause is prose; anything past this is not one, and is not sent.
constexpr size_t kMaxClauseBytes = 1 << 20;

std::string policy_help() { return fmt::format(fmt::runtime(kPolicyHelp), console_default_endpoint()); }

// A flag's value trimmed; empty fails with `missing`.
Result<std::string> required(const FlagMap& flags, std::string_view name, std::string_view missing) {
    std::string value(trim_unicode(org_flag(flags, name)));
    if (value.empty()) return fail(std::string(missing));
    return value;
}

Result<std::string> runtime_flag(const FlagMap& flags) {
    return required(flags, "runtime",
                    "which agent runtime? pass --runtime <claude|codex|gemini|pi> — a default is per-runtime, because a "
                    "member running `codex` and a member running `claude` are served by different mounts.");
}

// Every change's body starts with the organisation; its own members follow, then `by` (post_change).
Json change_body(const std::string& org) {
    Json body = Json::object();
    body["org"] = org;
    return body;
}

void add_by(Json& body, const FlagMap& flags) {
    std::string by(trim_unicode(org_flag(flags, "by")));
    if (!by.empty()) body["by"] = by;
}

asio::awaitable<Result<Json>> post_change(Json body, const FlagMap& flags) {
    add_by(body, flags);
    co_return co_await org_console_admin("POST", "/org-policy", std::move(body), flags);
}

// A change whose answer is not read: `done` is printed once the console took it.
asio::awaitable<Result<void>> apply_change(Json body, const FlagMap& flags, std::string done) {
    auto reply = co_await post_change(std::move(body), flags);
    if (!reply) co_return fail(reply.error());
    plat::print_out(done);
    co_return Result<void>{};
}

// "  <label padded> <sentence>" and, when there is one, the "$ <command>" line under it.
void labelled(std::string& out, std::string_view label, std::string_view sentence, const std::optional<std::string>& command) {
    out += fmt::format("  {} {}\n", org_pad(terminal_safe(label), kLabelColumn), terminal_safe(sentence));
    if (command && !command->empty())
        out += fmt::format("  {} $ {}\n", std::string(kLabelColumn, ' '), terminal_safe(*command));
}

std::string policies_text(const Json& rows) {
    if (rows.empty())
        return "no organization on this console has configured an inference policy\n"
               "set one with: tarn org policy set-default --org <slug> --runtime codex --mount <mount>\n";
    const std::string indent(2 + kLabelColumn + 1, ' ');
    std::string out;
    for (const Json& row : rows) {
        out += terminal_safe(org_text(row, "org").value_or("?")) + "\n";
        for (const Json& entry : org_array(row, "defaults")) {
            labelled(out, org_text(entry, "runtime").value_or("?"),
                     org_text(entry, "sentence").value_or("(this console said nothing)"), org_text(entry, "command"));
        }
        if (auto sentence = org_text(row, "guardianSentence"))
            labelled(out, "guardian", *sentence, org_text(row, "guardianCommand"));
        if (auto sentence = org_text(row, "prefixSentence"))
            labelled(out, "clause", *sentence, org_text(row, "prefixCommand"));
        if (auto by = org_text(row, "updatedBy")) {
            out += indent + "last changed by " + terminal_safe(*by) + "\n";
        } else if (row.is_object() && row.contains("updatedAt") &&
                   (row["updatedAt"].is_number_unsigned() ||
                    (row["updatedAt"].is_number_integer() && row["updatedAt"].get<int64_t>() >= 0))) {
            out += indent + "nobody is recorded as having changed this\n";
        }
        out += "\n";
    }
    return out;
}

asio::awaitable<Result<void>> policy_list(const FlagMap& flags) {
    std::string slug = org_slug_optional(flags);
    std::string path = slug.empty() ? "/org-policy" : "/org-policy?org=" + org_query_escape(slug);
    auto reply = co_await org_console_admin("GET", path, std::nullopt, flags);
    if (!reply) co_return fail(reply.error());
    org_print_rows("orgs", org_array(*reply, "orgs"), flags, policies_text);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> set_default(const FlagMap& flags) {
    auto org = org_slug_flag(flags);
    if (!org) co_return fail(org.error());
    auto runtime = runtime_flag(flags);
    if (!runtime) co_return fail(runtime.error());
    auto mount = required(flags, "mount",
                          "which LLM source? pass --mount <mount> (`tarn org llm list` shows the ones this console has), or "
                          "use `tarn org policy clear-default` to remove the default instead.");
    if (!mount) co_return fail(mount.error());
    Json body = change_body(*org);
    body["runtime"] = *runtime;
    body["mount"] = *mount;
    co_return co_await apply_change(std::move(body), flags,
                                    fmt::format("a member of `{}` running `{}` is now served `{}` by default\n"
                                                "their own harness still wins: this is what gets picked when nothing more specific did\n",
                                                terminal_safe(*org), terminal_safe(*runtime), terminal_safe(*mount)));
}

asio::awaitable<Result<void>> clear_default(const FlagMap& flags) {
    auto org = org_slug_flag(flags);
    if (!org) co_return fail(org.error());
    auto runtime = runtime_flag(flags);
    if (!runtime) co_return fail(runtime.error());
    Json body = change_body(*org);
    body["runtime"] = *runtime;
    body["mount"] = nullptr;
    co_return co_await apply_change(std::move(body), flags,
                                    fmt::format("`{}` no longer defaults `{}` to any source\n"
                                                "its members now get whatever the console's own precedence picks\n",
                                                terminal_safe(*org), terminal_safe(*runtime)));
}

// The whole of standard input, bounded like a clause file.
Result<std::string> read_stdin_clause() {
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno().message);
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxClauseBytes) return failf("more than {} bytes", kMaxClauseBytes);
    }
    return text;
}

// The clause exactly as read, never trimmed: its line breaks are part of the prose.
Result<std::string> read_clause(const std::string& path) {
    if (path == "-") {
        auto text = read_stdin_clause();
        if (text && !is_valid_utf8(*text)) text = fail("the text is not UTF-8");
        if (!text) return failf("could not read the clause from stdin: {}", text.error().message);
        return text;
    }
    // The user names the file, but it may sit where others write: read it as a regular file, bounded,
    // so a FIFO or a device cannot hang the command.
    auto read = plat::read_untrusted_file(path, kMaxClauseBytes);
    Result<std::string> text = read ? (*read ? Result<std::string>(**read) : fail("no such file"))
                                    : Result<std::string>(std::unexpected(read.error()));
    if (text && !is_valid_utf8(*text)) text = fail("the text is not UTF-8");
    if (!text) return failf("could not read `{}`: {}", terminal_safe(path), text.error().message);
    return text;
}

asio::awaitable<Result<void>> set_prefix(const FlagMap& flags) {
    auto org = org_slug_flag(flags);
    if (!org) co_return fail(org.error());
    std::string path(trim_unicode(org_flag(flags, "file")));
    if (path.empty())
        co_return fail("where is the clause? pass --file <path> (or `--file -` to read stdin). It is prose — the policy "
                       "every contract in this organization is prepended with — so it lives in a file rather than in "
                       "shell quoting that would mangle its line breaks.");
    auto clause = read_clause(path);
    if (!clause) co_return fail(clause.error());
    if (trim_unicode(*clause).empty())
        co_return failf("`{}` is empty, so there is no clause to impose. An empty prefix is not the same as no prefix: it "
                        "would render as a policy that is in force. Use `tarn org policy clear-prefix --org {}` to remove "
                        "the clause instead.",
                        terminal_safe(path), terminal_safe(*org));
    Json body = change_body(*org);
    body["prefix"] = *clause;
    auto reply = co_await post_change(std::move(body), flags);
    if (!reply) co_return fail(reply.error());
    std::string out = fmt::format(
        "every contract compiled for a guarded channel in `{}` is now prepended with {} characters from `{}`\n",
        terminal_safe(*org), utf8_length(*clause), terminal_safe(path));
    if (reply->is_object() && reply->contains("validated") && (*reply)["validated"] == false)
        out += "⚠ nothing checked that it compiles — it is stored, and unverified\n";
    if (auto note = org_text(*reply, "note"); note && !note->empty()) out += "  " + terminal_safe(*note) + "\n";
    plat::print_out(out);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> clear_prefix(const FlagMap& flags) {
    auto org = org_slug_flag(flags);
    if (!org) co_return fail(org.error());
    Json body = change_body(*org);
    body["prefix"] = nullptr;
    co_return co_await apply_change(std::move(body), flags,
                                    fmt::format("`{}` imposes NO organization-wide clause any more\n"
                                                "each channel's contract is now exactly what its own owner wrote\n",
                                                terminal_safe(*org)));
}

}  // namespace

asio::awaitable<Result<void>> org_policy_set_guardian(FlagMap flags) {
    auto org = org_slug_flag(flags);
    if (!org) co_return fail(org.error());
    auto backend = required(flags, "backend",
                            "which guardian backend? pass --backend <id>. `tarn org policy list --org <slug>` prints the "
                            "ones this deployment allows, inside the command on the guardian row.");
    if (!backend) co_return fail(backend.error());
    Json body = change_body(*org);
    body["backend"] = *backend;
    co_return co_await apply_change(std::move(body), flags,
                                    fmt::format("guarded channels in `{}` are now decided by `{}`\n", terminal_safe(*org),
                                                terminal_safe(*backend)));
}

asio::awaitable<Result<void>> org_policy_clear(FlagMap flags) {
    auto org = org_slug_flag(flags);
    if (!org) co_return fail(org.error());
    Json body = change_body(*org);
    body["backend"] = nullptr;
    co_return co_await apply_change(std::move(body), flags,
                                    fmt::format("`{}` selects no guardian backend of its own any more\n"
                                                "guarded channels in it are decided by whatever the console's own configuration names\n",
                                                terminal_safe(*org)));
}

asio::awaitable<Result<void>> org_policy_command(std::vector<std::string> words, FlagMap flags) {
    if (org_has_flag(flags, "help") || org_has_flag(flags, "h")) co_return account::print_page(policy_help());
    const std::string sub = words.empty() ? "list" : words[0];
    if (sub == "help") co_return account::print_page(policy_help());
    if (sub == "list" || sub == "ls" || sub == "show") co_return co_await policy_list(flags);
    if (sub == "set-default") co_return co_await set_default(flags);
    if (sub == "clear-default") co_return co_await clear_default(flags);
    if (sub == "set-guardian") co_return co_await org_policy_set_guardian(std::move(flags));
    if (sub == "clear-guardian") co_return co_await org_policy_clear(std::move(flags));
    if (sub == "set-prefix") co_return co_await set_prefix(flags);
    if (sub == "clear-prefix") co_return co_await clear_prefix(flags);
    co_return failf("unknown command `tarn org policy {}`.\n\n{}", terminal_safe(sub), policy_help());
}

}  // namespace tarn::workspace
