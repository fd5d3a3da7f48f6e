#include "cli/agents/librarycmd.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/suggest.hpp"
#include "foundation/credentials/login.hpp"
#include "foundation/http/client.hpp"
#include "foundation/credentials/jwt.hpp"
#include "foundation/http/url.hpp"
#include "platform/files.hpp"
#include "skills/library/library.hpp"

namespace tarn::cli {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLibraryUsage = R"TXT(Usage: tarn library <subcommand>

Curates the app-wide tarnkit skill library. Write verbs only: reading the library is
`tarn skills find`, the same for maintainers and users.

Publishing needs a credential in the library's workspace. That membership IS the admin policy:
the server grants same-workspace writes by permission tier, so no grant on the collection can
narrow it. Run `tarn library status` to see where you stand.

Subcommands:
  status               Where the library resolves to, and whether you can publish
  publish <path>       Add or update a skill in the library [--version <tag>]

Not this command: sharing your own skill publicly goes to kesto — see `tarn skills publish`.
)TXT";

constexpr std::string_view kPublishUsage = "Usage: tarn library publish <path> [--version <tag>]";

Result<void> library_out(std::string_view text) { return plat::write_standard_output(text); }

void print_usage() { (void)library_out(kLibraryUsage); }

// What another HTTP stack and this one's resolver say when a host name does not exist. The
// resolver's "Host not found (non-authoritative), try again later" is a lookup that could not be
// finished, not a missing name, so only the authoritative answer counts.
bool names_missing_host(std::string_view text) {
    for (std::string_view mark :
         {"UnrecognisedName", "dns error", "failed to lookup", "Host not found (authoritative)"})
        if (text.find(mark) != std::string_view::npos) return true;
    return false;
}

std::optional<std::string> workspace_claim(const Credentials& creds) {
    auto claims = jwt_claims(creds.token);
    if (!claims) return std::nullopt;
    return json_str(*claims, "workspace");
}

asio::awaitable<Result<void>> library_status() {
    auto ws = skills::skills_workspace();
    if (!ws) co_return fail(ws.error());
    const std::string alias = skills::skills_collection();
    auto server = skills::skills_server_url();
    std::string head = "Library\n";
    head += fmt::format("  workspace   {}{}\n", *ws, skills::skills_workspace_from_env() ? "  (VEXIL_SKILLS_WORKSPACE)" : "");
    head += fmt::format("  collection  {}\n", alias);
    head += fmt::format("  server      {}\n", server ? *server : std::string("-"));
    if (auto w = library_out(head); !w) co_return w;
    auto base = skills::library_artifacts_base();
    if (!base) co_return fail(base.error());

    auto read = co_await json_request("GET", fmt::format("{}/read?artifact_id={}", *base, url_encode_component(alias)),
                                      std::nullopt, std::nullopt);
    std::optional<RequestError> read_error;
    if (!read) read_error = read.error();
    if (auto w = library_out(library_read_line(*ws, read_error)); !w) co_return w;

    auto creds = co_await credentials_fresh();
    std::string write;
    if (!creds) {
        write = "  write       no (not logged in — run `tarn login`)\n";
    } else if (auto claim = workspace_claim(*creds); !claim) {
        write = "  write       unknown (credential carries no workspace claim)\n";
    } else if (*claim == *ws) {
        write = fmt::format("  write       yes (member of {})\n", *ws);
    } else {
        write = fmt::format("  write       no (your credential is scoped to {}, not {})\n", *claim, *ws);
    }
    co_return library_out(write);
}

asio::awaitable<Result<void>> library_publish(std::vector<std::string> words) {
    if (words.empty() || words[0].starts_with("--")) co_return fail(std::string(kPublishUsage));
    std::optional<std::string> version;
    if (auto at = std::ranges::find(words, "--version"); at != words.end() && at + 1 != words.end())
        version = *(at + 1);
    // Without a login the publishing step says so itself; only a login scoped elsewhere is refused here.
    if (auto creds = co_await credentials_fresh()) {
        auto ws = skills::skills_workspace();
        if (!ws) co_return fail(ws.error());
        if (auto claim = workspace_claim(*creds); claim && *claim != *ws)
            co_return failf("Cannot publish to the library: your credential is scoped to workspace \"{}\", and the "
                            "library lives in \"{}\".\nThe library is curated by tarnkit maintainers. To share a "
                            "skill publicly instead, see `tarn skills publish` for the destinations.\nRun `tarn "
                            "library status` to see what this credential can do.",
                            *claim, *ws);
    }
    co_return co_await skills::library_command(words[0], std::move(version));
}

}  // namespace

std::string_view library_usage_text() { return kLibraryUsage; }

std::string library_read_line(std::string_view workspace, const std::optional<RequestError>& error) {
    if (!error) return "  read        ok (anonymous — the collection is public)\n";
    if (error->http && error->http->status == 404)
        return "  read        NOT FOUND — the library collection does not exist yet\n"
               "              A maintainer creates it with the first `tarn library publish`.\n";
    if (!error->http && names_missing_host(error->message))
        return fmt::format("  read        NO SUCH WORKSPACE — \"{}\" does not exist on this server\n              ({})\n",
                           workspace, error->message);
    return fmt::format("  read        FAILED — {}\n", error->message);
}

asio::awaitable<Result<void>> library_family(std::vector<std::string> words) {
    if (words.empty() || args_have_help_flag(words)) co_return library_out(kLibraryUsage);
    const std::string verb = words[0];
    std::vector<std::string> rest(words.begin() + 1, words.end());
    if (verb == "status") co_return co_await library_status();
    if (verb == "publish" || verb == "add") co_return co_await library_publish(std::move(rest));
    if (verb == "list" || verb == "ls")
        co_return fail("`tarn library list` does not exist — reading the library is the same for everyone:\n"
                       "  tarn skills find <query>     search the library\n"
                       "  tarn skills find             list everything in it");
    co_return fail(unknown_subcommand("library", verb, kLibraryUsage, print_usage));
}

}  // namespace tarn::cli
