#include "workspace/labpin.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "platform/files.hpp"
#include "remote/roster.hpp"
#include "workspace/lab.hpp"
#include "workspace/labref.hpp"

namespace tarn::workspace {

namespace {

// A flag's value when given and not empty.
std::string flag_text(const ParsedArgs& args, std::string_view name) {
    return args_value_of(args.flags, name).value_or("");
}

// Sends one merge patch to the pinboard without a version, so that it merges with whatever other
// pins were written meanwhile; true when the service answered that it conflicted.
boost::asio::awaitable<Result<bool>> patch_pinboard(const remote::CredsAndWs& login, Json patch) {
    auto doc = co_await lab_index_doc(login);
    if (!doc) co_return fail(doc.error());
    auto outcome = co_await mesh::doc_patch(*doc, std::nullopt, std::move(patch));
    co_await mesh::doc_close(*doc);
    if (!outcome) co_return fail(outcome.error());
    co_return outcome->conflict;
}

// The file road: the file goes into the pin collection first; its artifact ref is the target.
boost::asio::awaitable<Result<std::string>> upload_pinned_file(const std::string& path, const std::string& name,
                                                               const std::string& workspace) {
    const std::string collection(kLabPinsCollection);
    // The collection usually exists already; a refusal to make it again is no failure.
    std::vector<std::string> create = {"create", collection, "--type", "collection", "--workspace", workspace};
    (void)co_await collection::artifact_command(std::move(create));
    const std::string artifact_path = fmt::format("{}/{}", name, lab_leaf_name(path));
    std::vector<std::string> upload = {"upload",        collection, path,          "--path",
                                       artifact_path,   "--commit", "--workspace", workspace};
    auto uploaded = co_await collection::artifact_command(std::move(upload));
    if (!uploaded) co_return fail(uploaded.error());
    co_return fmt::format("@art/{}:{}", collection, artifact_path);
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

Json lab_pin_record(std::string_view target, std::string_view note, std::string_view by, std::string_view at) {
    auto parsed = parse_lab_ref(target);
    Json record = Json::object();
    record["ref"] = std::string(target);
    record["kind"] = parsed ? parsed->kind : std::string();
    if (!note.empty()) record["note"] = std::string(note);
    if (!by.empty()) record["by"] = std::string(by);
    record["at"] = std::string(at);
    return record;
}

boost::asio::awaitable<Result<void>> lab_pin_command(ParsedArgs args) {
    if (args.positionals.size() < 2) co_return fail("usage: tarn lab pin <path|@ref> --as <name> [--note \"…\"]");
    // The login comes first: without one nothing about the argument matters.
    auto login = co_await remote::creds_and_ws();
    if (!login) co_return fail(login.error());
    const std::string& arg = args.positionals[1];
    const std::string as = flag_text(args, "as");
    const std::string name = as.empty() ? lab_leaf_name(arg) : as;

    std::string target;
    if (auto ref = parse_lab_ref(arg); !ref) {
        if (!is_regular_file(arg)) co_return failf("'{}' is neither a workspace ref nor a readable file", arg);
        auto uploaded = co_await upload_pinned_file(arg, name, login->workspace);
        if (!uploaded) co_return fail(uploaded.error());
        target = std::move(*uploaded);
    } else if (ref->kind == "pin") {
        co_return failf("'{0}' is already a pin — pin its TARGET instead (`tarn lab get {0}` shows it). A pin "
                        "forwards one hop, so a pin to a pin is unusable.",
                        arg);
    } else {
        target = lab_ref_text(*ref);
    }

    const char* session = std::getenv("TARNKIT_SESSION_ID");
    const std::string by = session && *session ? fmt::format("session:{}", session) : "";
    Json patch = Json::object();
    patch[name] = lab_pin_record(target, flag_text(args, "note"), by, utc_timestamp_now());
    auto conflicted = co_await patch_pinboard(*login, std::move(patch));
    if (!conflicted) co_return fail(conflicted.error());
    if (*conflicted) co_return fail("pinboard write conflicted — retry");
    co_return plat::write_standard_output(terminal_safe(fmt::format(
        "✓ pinned @pin/{0} → {1}\n  peers reach it with: tarn lab get @pin/{0}\n", name, target)));
}

boost::asio::awaitable<Result<void>> lab_rm_command(ParsedArgs args) {
    if (args.positionals.size() < 2) co_return fail("usage: tarn lab rm <pin-name>");
    const std::string& word = args.positionals[1];
    auto ref = parse_lab_ref(word);
    const std::string name = ref ? ref->name : word;
    auto login = co_await remote::creds_and_ws();
    if (!login) co_return fail(login.error());
    Json patch = Json::object();
    patch[name] = nullptr;
    // What the service answered is not examined: the line is the same whether or not the pin existed.
    auto sent = co_await patch_pinboard(*login, std::move(patch));
    if (!sent) co_return fail(sent.error());
    co_return plat::write_standard_output(terminal_safe(
        fmt::format("✓ unpinned @pin/{} (any uploaded bytes remain in {})\n", name, kLabPinsCollection)));
}

}  // namespace tarn::workspace
