/*
 * Gives the different things an organization can hold one spelling. org_mount_command has no
 * mechanism of its own: by kind it forwards to the llm, policy or collection handlers, or answers
 * with a text saying where the act belongs. org_mounts_view asks the mesh once and the console
 * twice, keeps each result whether or not it failed, and then renders the three as one JSON object
 * or as labelled rows. A source that failed therefore shows as a failed question, not as an empty
 * holding.
 */
#include "workspace/org/mount.hpp"

#include <fmt/format.h>

#include "account/manage.hpp"
#include "base/text.hpp"
#include "collection/command.hpp"
#include "platform/files.hpp"
#include "workspace/org/access.hpp"
#include "workspace/org/columns.hpp"
#include "workspace/org/llm.hpp"
#include "workspace/org/policy.hpp"

namespace tarn::workspace {

namespace asio = boost::asio;

namespace {

// Printed as it stands, or passed as an argument in the unknown-kind error. Unlike the refusals
// below it is not used as a format string, so braces in it need no doubling.
constexpr std::string_view kMountHelp = R"(tarn org mount — what an ORGANIZATION holds (docs/design/org-mounts.md)

A mount is (org, kind, ref): a reference saying `this thing is ours`. It confers nothing by
itself — it makes one question, `is this caller an attested member`, decide every use of the
thing it names.

MOUNTABLE FROM HERE (asks the CONSOLE, with its ADMIN_TOKEN)
  tarn org mount llm <mount> --org <slug>        reserve an inference account
  tarn org unmount llm <mount>                   ⚠ opens the mount to EVERYONE
  tarn org mount guardian <backend> --org <slug> who decides this org's guarded channels
  tarn org unmount guardian --org <slug>

INSPECT
  tarn org mounts --org <slug> [--json]          every kind, and the state of each
                                                 incl. `could not ask`, which is not `none`

NAMED HERE, NOT MOUNTABLE HERE — each says why, and where the act belongs
  tarn org mount host <id>          the host owner's act: `tarn provider org <slug>`
  tarn org mount collection <id>    needs the `org` visibility level in `tarn collection`
  tarn org mount sso <idp>          designed, not built (org-mounts.md §5.5)

These are SECOND DOORS, not new mechanisms: `mount llm` is `tarn org llm bind`, and
`mount guardian` is `tarn org policy set-guardian`. Both spellings reach the same route.
)";

constexpr std::string_view kCollectionUsage = R"(usage: tarn org {} collection <slug>   (`tarn collection list` shows yours)

An org skill library IS a collection at visibility `org`: everybody on the organization's roster can read it, from every workspace.)";

constexpr std::string_view kHostRefusal = R"(`tarn org {} host` does not exist, and the reason is a decision rather than a gap.

A host records its OWN organization, in its OWN config file, so that it keeps admitting its owner when the console and the mesh are both unreachable (`connector/src/tarnkit/host/tenants`, `HostConfig.org`). There is no central row to write, by design — `org-mounts.md` §3.

So it is the HOST OWNER's act, in one of two places:
  on the computer itself:  tarn provider org <slug>
  remotely, if you administer it: the machine's own hosting screen in the app
                                  (the mesh method is `setHostOrg`, machine-`admin`)

⚠ An org manager who does not administer that computer cannot mount it, and that is the floor `org-mounts.md` §7 keeps: a computer its owner never put in an org is not an org with one member, it is a computer.)";

// Every placeholder is the collection's reference.
constexpr std::string_view kCollectionRefusal = R"(`tarn org unmount collection {0}` is deliberately not a thing, because it would have to choose what the collection becomes INSTEAD.

Leaving an organization is a change of AUDIENCE, and there are three answers:
  tarn collection visibility {0} workspace   this workspace's members only
  tarn collection visibility {0} shared      the people you have granted
  tarn collection visibility {0} public      anyone, and listed

Read the current one first — `tarn collection visibility {0}` — because an alias that picked `workspace` for you would silently close a collection that was public.)";

constexpr std::string_view kSsoRefusal = R"(`tarn org {} sso` does not exist: SSO is DESIGNED and deliberately not built (`org-mounts.md` §5.5, constraints S1-S7).

The two that decide the shape, so nobody builds half of it by accident:
  S1  SSO is AUTHENTICATION, never AUTHORIZATION. Signing in through an org's IdP establishes WHO YOU ARE; membership stays in `org_members` and `capability` keeps matching `org:<slug>` against that and nothing else.
  S3  a domain claim is a grant made by DNS and needs DNS proof — a `_tarnkit-org` TXT record, re-verified on a schedule. Nobody may add a bare `domain` column.)";

constexpr size_t kRowLabel = 11;

// The text is read as a format string at run time and a malformed one would throw, so pass one of
// the constants above. The value is an argument, and braces inside it are printed as they are.
std::string fill(std::string_view text, std::string_view value) {
    return fmt::format(fmt::runtime(text), value);
}

// Appends one line: two spaces, the label padded to 11, a space, then the value from the fifteenth
// column on. It escapes nothing, so callers pass server or user text through terminal_safe first.
void row(std::string& out, std::string_view label, std::string_view value) {
    out += fmt::format("  {} {}\n", org_pad(label, kRowLabel), value);
}

std::string could_not_ask(std::string_view source, const Error& e) {
    return fmt::format("⚠ could not ask the {} — {}", source, terminal_safe(e.message));
}

// One source's part of the --json answer: its whole reply, or {"error": its failure}.
Json answer_or_error(const Result<Json>& r) {
    if (r) return *r;
    Json error = Json::object();
    error["error"] = r.error().message;
    return error;
}

void provider_row(std::string& out, const Result<Json>& mesh) {
    if (!mesh) return row(out, "provider", could_not_ask("mesh", mesh.error()));
    // The organization may come wrapped in an org member or be the whole reply. Both branches
    // refer into mesh, so nothing is copied and this reference must not outlive it.
    const Json& org = mesh->is_object() && mesh->contains("org") ? (*mesh)["org"] : *mesh;
    if (org.is_object() && org.contains("provider") && !org["provider"].is_null())
        return row(out, "provider", terminal_safe(json_compact(org["provider"])));
    row(out, "provider", "this organization has published no provider document");
}

void llm_rows(std::string& out, const std::string& org, const Result<Json>& llm) {
    if (!llm) return row(out, "llm", could_not_ask("console", llm.error()));
    bool any = false;
    for (const Json& mount : org_array(*llm, "mounts")) {
        auto owner = org_text(mount, "org");
        // org arrives lower-cased from org_slug_flag, while a bind sends its slug as typed, so the
        // console's value is lowered before comparing: "ÉCOLE" matches "école". A mount without an
        // org string is skipped.
        if (!owner || org_lower(*owner) != org) continue;
        std::string name = org_text(mount, "mount").value_or("?");
        std::string label = org_text(mount, "label").value_or(name);
        row(out, "llm", fmt::format("{}  ({})", terminal_safe(name), terminal_safe(label)));
        any = true;
    }
    if (any) return;
    row(out, "llm", "no inference account is reserved for this organization");
    // The empty label is padded like any other, which lines the suggested command up under the
    // sentence above.
    row(out, "", fmt::format("$ tarn org mount llm <mount> --org {}", terminal_safe(org)));
}

void policy_rows(std::string& out, const Result<Json>& policy) {
    if (!policy) return row(out, "guardian", could_not_ask("console", policy.error()));
    // A missing, mistyped or empty orgs member ends here too, so rows[0] below has an element to
    // read. The request named one organization, so the first row is taken without comparing slugs.
    Json rows = org_array(*policy, "orgs");
    if (rows.empty()) return row(out, "guardian", "⚠ the console answered without a row for this organization");
    const std::string nothing = "⚠ the console said nothing about this";
    row(out, "guardian", terminal_safe(org_text(rows[0], "guardianSentence").value_or(nothing)));
    row(out, "clause", terminal_safe(org_text(rows[0], "prefixSentence").value_or(nothing)));
}

}  // namespace

asio::awaitable<Result<void>> org_mounts_view(FlagMap flags) {
    // Checked before the requests, so a missing --org costs no network call.
    auto org = org_slug_flag(flags);
    if (!org) co_return fail(org.error());
    // One after another: each source is asked whatever the one before answered.
    Json ask = Json::object();
    ask["slug"] = *org;
    // Failures are held in the three results instead of returned. A missing administrator token,
    // for instance, fails the two console questions and leaves the mesh answer to be shown.
    Result<Json> mesh = co_await org_auth_post("orgs/get", ask);
    Result<Json> llm = co_await org_console_admin("GET", "/llm-mounts", std::nullopt, flags);
    // The slug is user text inside a URL, so it is escaped: "a&b" becomes a%26b and cannot start a
    // second parameter, and é becomes %C3%A9.
    Result<Json> policy =
        co_await org_console_admin("GET", "/org-policy?org=" + org_query_escape(*org), std::nullopt, flags);
    if (org_has_flag(flags, "json")) {
        Json out = Json::object();
        out["org"] = *org;
        out["mesh"] = answer_or_error(mesh);
        out["llm"] = answer_or_error(llm);
        out["policy"] = answer_or_error(policy);
        // The view succeeds even when a source failed, so a script has to look for an error member
        // under mesh, llm or policy.
        org_print_compact(out);
        co_return Result<void>{};
    }
    std::string out = terminal_safe(*org) + "\n";
    provider_row(out, mesh);
    llm_rows(out, *org, llm);
    policy_rows(out, policy);
    row(out, "not asked", "host · collection · sso are not asked here — `tarn org mount --help` says why");
    plat::print_out(out);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> org_mount_command(bool mounting, std::vector<std::string> words, FlagMap flags) {
    const std::string_view verb = mounting ? "mount" : "unmount";
    // Help is tested before the kind, so `tarn org unmount llm x --help` changes nothing.
    if (org_has_flag(flags, "help") || org_has_flag(flags, "h")) co_return account::print_page(kMountHelp);
    const std::string kind = words.empty() ? "" : words[0];
    std::string ref = words.size() > 1 ? words[1] : "";
    if (kind.empty() || kind == "help") {
        // The word help succeeds after the page. A missing kind prints the same page and then
        // fails, so a script notices the incomplete command.
        if (auto shown = account::print_page(kMountHelp); !shown) co_return shown;
        if (kind.empty()) co_return fail("which kind? see the list above");
        co_return Result<void>{};
    }
    if (kind == "llm") {
        // Checked here although both handlers check again, so the usage line shows the spelling
        // the user typed.
        if (ref.empty())
            co_return failf("usage: tarn org {} llm <mount> --org <slug>   (`tarn org llm list` shows the mounts)", verb);
        if (mounting) co_return co_await org_llm_bind(std::move(ref), std::move(flags));
        co_return co_await org_llm_unbind(std::move(ref), std::move(flags));
    }
    if (kind == "guardian") {
        // Unmounting passes on the flags alone, so a backend named after guardian is not read; the
        // check for one below applies to mounting.
        if (!mounting) co_return co_await org_policy_clear(std::move(flags));
        if (ref.empty())
            co_return failf("usage: tarn org {} guardian <backend> --org <slug>   (`tarn org policy list --org <slug>` "
                            "prints the ones this deployment allows)",
                            verb);
        // The reference names the backend, whatever --backend said.
        flags["backend"] = ref;
        co_return co_await org_policy_set_guardian(std::move(flags));
    }
    if (org_word_in(kind, {"host", "machine", "provider"})) co_return fail(fill(kHostRefusal, verb));
    if (org_word_in(kind, {"collection", "skills", "skill"})) {
        // Needed in both directions: mounting passes the reference on, and the unmount text builds
        // its suggested commands from it.
        if (ref.empty()) co_return fail(fill(kCollectionUsage, verb));
        if (mounting) {
            // The same words as `tarn collection visibility <ref> org`. The flags are not handed
            // on, so --org plays no part here.
            std::vector<std::string> visibility{"visibility", ref, "org"};
            co_return co_await collection::collection_command(std::move(visibility));
        }
        co_return fail(fill(kCollectionRefusal, terminal_safe(ref)));
    }
    if (org_word_in(kind, {"sso", "idp"})) co_return fail(fill(kSsoRefusal, verb));
    co_return failf("unknown kind `{}`.\n\n{}", terminal_safe(kind), kMountHelp);
}

}  // namespace tarn::workspace
