/*
 * Carries out the owner's command-line changes to a channel's session limits, attachment rules and
 * sandbox, and stores secrets. The three channel commands follow one path: resolve the record,
 * work out and check the new values outside the store, write them through save_change, and print
 * from the record that comes back. Bad flags are thus refused before the store is involved. The
 * secret command stands apart: it takes no channel and writes under the home directory.
 */
#include "channel/verbs/settings.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "channel/verbs/create.hpp"
#include "channel/admission/grants.hpp"
#include "foundation/config.hpp"
#include "foundation/secrets.hpp"
#include "sandbox/guard/settings.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The view points into `args`, so `args` has to outlive it.
std::optional<std::string_view> channel_word(const ParsedArgs& args) {
    if (args.positionals.size() > 1) return args.positionals[1];
    return std::nullopt;
}


// One change of the stored record under its lock; the change decides nothing more than the
// member values computed before it, so a refusal never reaches the store.
Result<ChannelRecord> save_change(const ChannelContext& ctx, const std::string& id, const ChannelChange& change) {
    auto saved = chan_update(chancli_store(ctx), id, change);
    if (!saved) return std::unexpected(saved.error());
    // An empty optional is not an error from the store but is made one here, so a caller that gets
    // success also has a record.
    if (!*saved) return failf("channel {} is no longer in {}", id, chan_store_at(ctx.folder).dir.string());
    return std::move(**saved);
}

// "40M" → 41943040; the product stops at the largest 64-bit value.
Result<uint64_t> max_bytes_of(std::string_view typed) {
    std::string v = to_lower_ascii(trim(typed));
    uint64_t scale = 1;
    if (!v.empty()) {
        const char last = v.back();
        if (last == 'g') scale = 1'073'741'824;
        else if (last == 'k') scale = 1024;
        else if (last == 'm') scale = 1'048'576;
        if (scale != 1) v.pop_back();
    }
    // The second trim lets "40 M" read like "40M", as removing the suffix leaves a space behind.
    // Without a suffix the number is taken as bytes.
    auto n = parse_u64_decimal(trim(v));
    if (!n) return failf("--max-bytes: cannot read '{}' (try 40M, 2G)", typed);
    // The limit is divided instead of multiplying first, so the test itself cannot overflow. With
    // G the quotient is 17179869183, so 17179869184G gives the largest 64-bit value while one less
    // is still multiplied exactly.
    if (*n > std::numeric_limits<uint64_t>::max() / scale) return std::numeric_limits<uint64_t>::max();
    return *n * scale;
}

// Accepts a name, an '@' and "sha256:" with 64 hex digits in either case; 71 is the 7 characters
// of the prefix plus those 64. An '@' in first position means there is no name, which is refused.
bool digest_pinned(std::string_view image) {
    const size_t at = image.rfind('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digest = image.substr(at + 1);
    if (digest.size() != 71 || !digest.starts_with("sha256:")) return false;
    for (char c : digest.substr(7))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Reaching the end of the input is the normal finish, so bad() is what tells a real read failure.
// A newline at the end of piped text stays in the result.
Result<std::string> read_standard_input() {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return fail("standard input could not be read");
    return text;
}

}  // namespace

// Of the four combinations a single one lets `--off` through: guardian not armed and a session
// pinned. An armed guardian demands a sandbox even on a pinned channel.
bool channel_sandbox_required(const ChannelRecord& record) {
    return chan_guardian_armed(record) || !chan_pinned_session(record);
}

// For display alone: nothing is validated here, and gaps are filled in, an absent network reading
// as `proxy` and an absent mount path as "?". An absent and an empty mount list both give the
// "none shared" line.
std::vector<std::string> chancli_sandbox_lines(const Json& sandbox) {
    std::vector<std::string> lines;
    const std::string image = json_str(sandbox, "image").value_or("");
    lines.push_back(fmt::format("image    {}", image.empty() ? "(this machine's default)" : image));
    const std::string network = json_str(sandbox, "network").value_or("proxy");
    // Said only for what the container is given: an `open` or a named network is not confined.
    std::string_view reach = "— a network of the engine's, NOT confined to the model endpoint";
    if (network == "none") reach = "— no network at all; an agent that needs a model cannot run";
    else if (network == "proxy")
        reach = "— no network of its own: only loopback to its relay, which reaches the model endpoint alone "
                "(`tarn sandbox doctor` measures it)";
    lines.push_back(fmt::format("network  {}  {}", network, reach));
    bool any = false;
    if (const Json* mounts = json_arr(sandbox, "mounts"))
        for (const Json& m : *mounts) {
            any = true;
            lines.push_back(fmt::format("data     {} → {} (read-only)", json_str(m, "host").value_or("?"),
                                        json_str(m, "container").value_or("?")));
        }
    if (!any) lines.emplace_back("data     (none shared)");
    if (json_bool(sandbox, "callerMayChooseImage") == true)
        lines.emplace_back("caller   MAY name their own image (must be pinned by digest)");
    return lines;
}

// The text returned on success describes the network, while chancli_sandbox uses the result simply
// as a yes or no. An empty word stands for `proxy`; `open` and named networks are refused.
Result<std::string> chancli_sandbox_network(std::string_view word) {
    if (word.empty() || word == "proxy") return std::string("model access only");
    if (word == "none") return std::string("no network");
    return failf("a channel sandbox may use `proxy` (model access only) or `none` (no network); `{}` is not offered. A "
                 "channel that runs untrusted callers cannot be given open egress — a read-only data mount protects "
                 "nothing if the agent can POST the data anywhere.",
                 word);
}

asio::awaitable<Result<void>> chancli_limits(ChannelContext context, ParsedArgs args) {
    auto record = chancli_resolve_channel(context.folder, channel_word(args));
    if (!record) co_return std::unexpected(record.error());
    const std::string id = chan_id(*record);
    const bool receivers = chan_scope(*record) == "per_caller";
    ChannelRecord changed = *record;
    // A trial on a copy, so that a flag that cannot be applied is refused before the store is
    // opened for writing.
    if (auto applied = chancli_workspace_after_flag(changed, args.flags, receivers); !applied)
        co_return std::unexpected(applied.error());
    // The flag is applied a second time, to the record held under the lock. Writing back the trial
    // copy instead would undo changes made to the record since it was first read.
    auto saved = save_change(context, id, [&](ChannelRecord& r) -> Result<bool> {
        if (auto again = chancli_workspace_after_flag(r, args.flags, receivers); !again) return std::unexpected(again.error());
        return true;
    });
    if (!saved) co_return std::unexpected(saved.error());
    std::string out = fmt::format("{}  scope {}\n", id, chancli_scope_text(*saved));
    out += fmt::format("  max-sessions         {}  per receiver\n", contract_max_sessions(*saved));
    out += fmt::format("  max-sessions-total   {}  across everyone\n", contract_max_sessions_total(*saved));
    out += fmt::format("  idle-minutes         {}  before a quiet session is closed\n", contract_idle_reap_minutes(*saved));
    out += fmt::format("  workspace-after      {}\n", workspace_after_mode(*saved));
    if (!receivers)
        out += "  (this channel's receivers do not start sessions in your folder, so these bounds govern nothing)\n";
    co_return plat::write_standard_output(out);
}

asio::awaitable<Result<void>> chancli_attachments(ChannelContext context, ParsedArgs args, std::vector<std::string> raw) {
    auto record = chancli_resolve_channel(context.folder, channel_word(args));
    if (!record) co_return std::unexpected(record.error());
    const std::string id = chan_id(*record);
    const FlagMap& flags = args.flags;
    // Starting from the policy in force means that a flag which is not given leaves its value as
    // it was.
    AttachmentLimits policy = chan_attachment_limits(*record);
    const bool on = args_has_flag(flags, "on"), off = args_has_flag(flags, "off");
    if (on && off) co_return fail("--on and --off together");
    if (on) policy.enabled = true;
    if (off) policy.enabled = false;
    if (auto count = args_value_of(flags, "max-count")) {
        auto n = parse_u64_decimal(trim(*count));
        if (!n) co_return fail("--max-count takes a number");
        // Out-of-range counts are pulled in and not refused: 0 becomes 1 and 100 becomes 32.
        policy.max_count = std::clamp<uint64_t>(*n, 1, 32);
    }
    if (auto size = args_value_of(flags, "max-bytes")) {
        auto n = max_bytes_of(*size);
        if (!n) co_return std::unexpected(n.error());
        // Unlike the count, a size of 0 is refused, and there is no upper bound here.
        if (*n == 0) co_return fail("--max-bytes 0 would accept nothing");
        policy.max_bytes = *n;
    }
    // The flag may repeat and may hold a comma list, so the values come from the raw words.
    // `--allow image/PNG, --allow text/plain` gives image/png and text/plain, the empty piece
    // after the comma being dropped. The new list replaces the former one and does not extend it.
    if (args_has_flag(flags, "allow")) {
        std::vector<std::string> types;
        for (const std::string& value : chancli_repeated_flag_values(raw, "allow"))
            for (const std::string& piece : split(value, ','))
                if (std::string t = to_lower_ascii(trim(piece)); !t.empty()) types.push_back(std::move(t));
        if (types.empty()) co_return fail("--allow with no usable media type would accept nothing");
        policy.allowed_media_types = std::move(types);
    }
    const Json attachments = Json{{"enabled", policy.enabled},
                                  {"max_count", policy.max_count},
                                  {"max_bytes", policy.max_bytes},
                                  {"allowed_media_types", policy.allowed_media_types}};
    auto saved = save_change(context, id, [&](ChannelRecord& r) -> Result<bool> {
        // Setting a member by name needs an object, so a `limits` that is absent or of another
        // type is replaced first. Other members of an existing `limits` are left alone;
        // `attachments` is replaced as a whole.
        if (!r.contains("limits") || !r["limits"].is_object()) r["limits"] = Json::object();
        r["limits"]["attachments"] = attachments;
        return true;
    });
    if (!saved) co_return std::unexpected(saved.error());
    if (args_has_flag(flags, "json")) {
        Json out = Json::object();
        out["ok"] = true;
        out["channel"] = id;
        out["attachments"] = chan_attachment_limits_json(*saved);
        co_return plat::write_standard_output(out.dump(2) + "\n");
    }
    // Read back with the function that supplied the starting values, so the text shows how the
    // stored settings are understood and not just what was typed.
    const AttachmentLimits now = chan_attachment_limits(*saved);
    std::string out = fmt::format("channel {}: attachments {}\n", id, now.enabled ? "on" : "off");
    out += fmt::format("  at most {} file(s) per message, {} bytes each\n", now.max_count, now.max_bytes);
    out += fmt::format("  types: {}\n", fmt::join(now.allowed_media_types, ", "));
    // The folder is asked for with a dummy call name, and its last component is then exchanged for
    // `<call>`, so the owner sees the pattern of the paths.
    if (now.enabled)
        out += fmt::format("  uploads land in {} and are never executable\n",
                           (chan_quarantine_dir(id, "call").parent_path() / "<call>").string());
    co_return plat::write_standard_output(out);
}

// Works in one of two ways. With `--off` or `--no-sandbox` the configuration is cleared and other
// flags are ignored. Otherwise the flags are laid over the present configuration, the result is
// checked as a whole, and it is saved if no problem was found.
asio::awaitable<Result<void>> chancli_sandbox(ChannelContext context, ParsedArgs args, std::vector<std::string> raw) {
    auto record = chancli_resolve_channel(context.folder, channel_word(args));
    if (!record) co_return std::unexpected(record.error());
    const std::string id = chan_id(*record);
    const FlagMap& flags = args.flags;

    if (args_has_flag(flags, "off") || args_has_flag(flags, "no-sandbox")) {
        if (channel_sandbox_required(*record))
            co_return failf("channel {0}: this channel's sessions are started by somebody outside this workspace, so "
                            "they run contained or they do not run — `--off` is not available here and nothing was "
                            "changed. An uncontained agent on this machine holds this machine's credentials and could "
                            "message every session in the workspace (issue #0369). To stop this channel entirely: `tarn "
                            "channel disable {0}`.",
                            id);
        auto saved = save_change(context, id, [](ChannelRecord& r) -> Result<bool> {
            if (!r.is_object()) return false;
            // `sessions` holds recorded session ids, among them a singleton channel's one session,
            // and is not configuration, so it outlives the clearing. Without it the member is
            // removed altogether. `sb` points into the object being replaced, so the new value is
            // built from it before the assignment.
            const Json* sb = json_obj(r, "sandbox");
            if (sb && sb->contains("sessions")) r["sandbox"] = Json{{"sessions", (*sb)["sessions"]}};
            else r.erase("sandbox");
            return true;
        });
        if (!saved) co_return std::unexpected(saved.error());
        co_return plat::write_standard_output(fmt::format(
            "{}  sandbox config cleared — this machine's default applies. This does NOT make callers uncontained: a "
            "channel call is always answered by a contained session.\n  To stop this channel entirely: `tarn channel "
            "disable {}`.\n",
            id, id));
    }

    // An existing configuration is copied whole, so members that no flag touches, `sessions`
    // included, are carried through to the save. A channel without one starts from docker.
    Json sandbox = json_obj(*record, "sandbox") ? (*record)["sandbox"] : Json{{"method", "docker"}};
    if (auto image = args_value_of(flags, "image"); image && !image->empty()) sandbox["image"] = *image;
    // Giving `--data` replaces the whole mount list; leaving it out keeps the present mounts.
    if (const auto data = chancli_repeated_flag_values(raw, "data"); !data.empty()) {
        Json mounts = Json::array();
        for (size_t i = 0; i < data.size(); ++i) {
            std::error_code ec;
            // canonical resolves links and relative parts but needs a path that exists. When it
            // fails, the path is recorded as typed.
            fs::path host = fs::canonical(fs::absolute(data[i], ec), ec);
            // The first folder has no number and the second is number 2: index 0 gives
            // /app/input/data, index 1 gives /app/input/data-2.
            const std::string container = i == 0 ? "/app/input/data" : fmt::format("/app/input/data-{}", i + 1);
            mounts.push_back(Json{{"host", ec ? data[i] : host.string()}, {"container", container}, {"ro", true}});
        }
        sandbox["mounts"] = std::move(mounts);
    }
    for (std::string_view key : {"cpus", "memory", "network"})
        if (auto v = args_value_of(flags, key); v && !v->empty()) sandbox[std::string(key)] = *v;
    if (auto pids = args_value_of(flags, "pids"))
        if (auto n = parse_u64_decimal(trim(*pids))) sandbox["pidsLimit"] = *n;
    // If both flags are given, the later assignment wins and callers may not choose an image.
    if (args_has_flag(flags, "caller-image")) sandbox["callerMayChooseImage"] = true;
    if (args_has_flag(flags, "no-caller-image")) sandbox["callerMayChooseImage"] = false;
    if (!sandbox.contains("network")) sandbox["network"] = "proxy";

    // Problems are collected, not returned one at a time, so the owner sees them together in one
    // refusal.
    std::vector<std::string> problems;
    if (auto net = chancli_sandbox_network(json_str(sandbox, "network").value_or("")); !net)
        problems.push_back(net.error().message);
    // The parser gets a copy in which a blank image is filled in and the network is `none`. A
    // missing image, which means the machine's default, is then not what it rejects, and the
    // network has been judged just above. The copy is dropped afterwards; `sandbox` with its real
    // values is what is saved.
    Json check = sandbox;
    if (!json_str(check, "image") || trim(*json_str(check, "image")).empty()) check["image"] = "placeholder:validate-only";
    check["network"] = "none";
    const hosting::SandboxParse parsed = hosting::sandbox_spec_parse(check);
    if (const auto* err = std::get_if<hosting::SandboxError>(&parsed)) problems.push_back(hosting::sandbox_error_text(*err));
    const std::string image = json_str(sandbox, "image").value_or("");
    // This looks at the merged values, so it also catches a new tag on a channel where caller
    // choice was switched on earlier, or the reverse. With no image named there is nothing to pin
    // and the test passes.
    if (json_bool(sandbox, "callerMayChooseImage") == true && !image.empty() && !digest_pinned(image))
        problems.push_back(fmt::format("sandbox.image `{}` is a TAG, and this channel lets the caller choose an image. "
                                       "Pin it by digest (name@sha256:…) — approving a mutable tag and running it later "
                                       "means the thing that ran is not the thing that was approved.",
                                       image));
    if (!problems.empty()) co_return failf("channel {}: {}", id, fmt::join(problems, "; "));

    auto saved = save_change(context, id, [&](ChannelRecord& r) -> Result<bool> {
        r["sandbox"] = sandbox;
        return true;
    });
    if (!saved) co_return std::unexpected(saved.error());
    std::string out = fmt::format("{}  sandbox ON\n", id);
    for (const std::string& line : chancli_sandbox_lines((*saved)["sandbox"])) out += fmt::format("  {}\n", line);
    out += "\nWhat this gives you: the caller's agent cannot read your files, your credentials or the\n"
           "daemon, and cannot reach a destination of their choosing. What it does NOT give you:\n"
           "the model endpoint is a real destination, so data can still travel toward the model\n"
           "provider — a trusted party here, the same one your own sessions use. The reply the\n"
           "caller SEES is what the guardian audits.\n";
    // Asked of the saved record, so the warning reflects the guardian's state at the time of the
    // write and not when the command began.
    if (!chan_guardian_armed(*saved))
        out += fmt::format("\n⚠ no guardian on this channel. The sandbox cannot tell whether an answer leaks what\n"
                           "  it was asked to protect; that is the guardian's job and it is currently off.\n"
                           "  tarn channel guardian {} --on --contract \"…\"\n",
                           id);
    out += "\nCheck this machine can actually provide it:  tarn sandbox doctor\n";
    co_return plat::write_standard_output(out);
}

asio::awaitable<Result<void>> chancli_secret(ChannelContext, ParsedArgs args) {
    const std::string name = args.positionals.size() > 1 ? std::string(trim(args.positionals[1])) : std::string();
    if (name.empty()) co_return fail("usage: tarn channel secret <name> [--value-file <path>]");
    std::string value;
    // An empty `--value-file` counts as not given, and the value is then read from standard input.
    if (auto file = args_value_of(args.flags, "value-file"); file && !file->empty()) {
        auto text = plat::read_private_file(*file);
        // Two failures are told apart: an error means the file could not be read, an empty
        // optional that it does not exist.
        if (!text) co_return failf("--value-file {}: {}", *file, text.error().message);
        if (!*text) co_return failf("--value-file {}: no such file", *file);
        value = std::move(**text);
    } else {
        auto text = read_standard_input();
        if (!text) co_return std::unexpected(text.error());
        value = std::move(*text);
    }
    // A value of nothing but whitespace is refused. Otherwise it is passed on as it was read,
    // since the trimming here is just for the test.
    if (trim(value).empty()) co_return fail("the secret is empty — pipe the value in, or pass --value-file <path>");
    const fs::path home = home_dir();
    if (auto written = secret_write(home, name, value); !written) co_return written;
    std::string out = fmt::format("stored secret '{}' ({})\n", name, (secrets_dir(home) / name).string());
    if (name == "guardian-token") out += "this is the credential for the default guardian; every unpinned channel now uses it\n";
    else out += fmt::format("reference it with:  --guardian-auth secret://{}\n", name);
    co_return plat::write_standard_output(out);
}

}  // namespace tarn::channel
