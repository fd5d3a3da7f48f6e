/*
 * The command runs in two stages: flags are saved to the channel's record first, and only then is
 * the contract compiled and reported on. The coroutine resolves the channel, updates the record,
 * obtains a compiled policy, saves that policy if it is new, and prints its summary followed by
 * the band report. The report reads its thresholds back from the request builder in the guardian
 * code instead of working them out again. Small helpers bring thresholds from differently shaped
 * JSON into one struct so they can be compared. A failed compile or an unreachable service leaves
 * the saved flags in place.
 */
#include "channel/review/guardcmd.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "channel/verbs/create.hpp"
#include "channel/review/guardian.hpp"
#include "channel/verbs/ops.hpp"
#include "channel/store.hpp"

namespace tarn::channel {

namespace asio = boost::asio;

namespace {


// The finite number at `outer`/`inner` of `j` ("" as `outer` reads `inner` at the top).
std::optional<double> number_at(const Json& j, std::string_view outer, std::string_view inner) {
    const Json* at = &j;
    if (!outer.empty()) at = json_obj(j, outer);
    if (!at) return std::nullopt;
    auto n = json_f64(*at, inner);
    // A non-finite number counts as absent, so the comparisons and the two-decimal printing in the
    // report never meet NaN or infinity.
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return n;
}

// Each threshold is optional by itself, so a half-filled band can still be compared number by
// number. An absent value is unequal to a present one, and a threshold of 0.0 counts as present
// because complete() tests the optionals, not the numbers.
struct Band {
    std::optional<double> allow, escalate, block;
    bool complete() const { return allow && escalate && block; }
};

// `outer` names the object that holds `thresholds`: "policy" in a request, "guardian" in a channel
// record, and empty for a compiled policy, which holds them at its top. A missing holder gives an
// empty band, not an error.
Band band_of(const Json& holder, std::string_view outer) {
    const Json* at = outer.empty() ? &holder : json_obj(holder, outer);
    if (!at) return {};
    return {number_at(*at, "thresholds", "allow"), number_at(*at, "thresholds", "escalate"),
            number_at(*at, "thresholds", "block")};
}

// The service keeps its numbers under `default_thresholds`, a key band_of does not look at, hence
// a separate reader.
Band capabilities_band(const Json& caps) {
    return {number_at(caps, "default_thresholds", "allow"), number_at(caps, "default_thresholds", "escalate"),
            number_at(caps, "default_thresholds", "block")};
}

// The pointer is dereferenced without a test, so a caller must pass a real array. A polarity other
// than "prohibitive", or none, is shown as "must hold". For example key "k1" with polarity
// "prohibitive" and instructions "No refunds" becomes "[veto] k1: No refunds".
std::string questions_lines(const Json* questions) {
    std::string out;
    for (const Json& q : *questions)
        out += fmt::format("    [{}] {}: {}\n", json_str(q, "polarity") == "prohibitive" ? "veto" : "must hold",
                           json_str(q, "key").value_or("?"), json_str(q, "instructions").value_or(""));
    return out;
}

}  // namespace

std::string chancli_band_report(const ChannelRecord& record, const Json& policy, const Result<Json>& capabilities) {
    std::string out;
    // The message is empty because only the thresholds are read back from this request; it is not
    // sent.
    const Json request = guardian_pre_request(record, policy, "");
    const Band force = band_of(request, "policy");
    // guardian_thresholds hands back a policy that is not an object unchanged, which leaves the
    // request without thresholds and leads here. The base questions below are still reported.
    if (!force.complete()) {
        out += "\nthe band in force: COULD NOT BE READ. This connector assembled a request with no\n  readable "
               "thresholds on it, which it cannot explain — treat this channel's band as\n  unknown rather than as any "
               "particular number.\n";
    } else {
        // The label beside each number is found by comparing values. With a stored allow of 0.9
        // and no stored escalate, the request carries 0.90 and 0.55: the first is credited to the
        // stored pair, the second to the fallback. Block is compared with the compiled policy
        // because guardian_thresholds takes it from there.
        const Band stored = band_of(record, "guardian");
        const Band proved = band_of(policy, "");
        constexpr std::string_view kStored = "this channel's stored pair";
        constexpr std::string_view kFallback = "this connector's built-in fallback";
        out += "\nthe band in force — what this connector scores every call against:\n";
        out += fmt::format("  block     {:.2f}   a veto question at or above this REFUSES the call, naming it  ({})\n",
                           *force.block, proved.block == force.block ? "the compiled policy" : kFallback);
        out += fmt::format("  allow     {:.2f}   every must-hold question at or above this and the call goes on ({})\n",
                           *force.allow, stored.allow == force.allow ? kStored : kFallback);
        out += fmt::format("  escalate  {:.2f}   at or above this it is AMBIGUOUS — held for you to review  ({})\n",
                           *force.escalate, stored.escalate == force.escalate ? kStored : kFallback);
        // This comparison only informs, since the service's default plays no part in building a
        // request. Values are compared exactly while the text rounds to two decimals.
        if (capabilities) {
            const Band published = capabilities_band(*capabilities);
            if (!published.complete())
                out += "  (the service published no default band, so there is nothing to compare these to)\n";
            else if (published.allow == force.allow && published.escalate == force.escalate &&
                     published.block == force.block)
                out += fmt::format("  the service publishes the same band as its default (allow {:.2f} · escalate "
                                   "{:.2f} · block {:.2f})\n",
                                   *published.allow, *published.escalate, *published.block);
            else
                out += fmt::format("  ⚠ the service publishes a DIFFERENT default band: allow {:.2f} · escalate {:.2f} "
                                   "· block {:.2f}\n    The three numbers above are the ones in force: this connector "
                                   "sends its own on every\n    call, so changing the service's default does not reach "
                                   "this machine.\n",
                                   *published.allow, *published.escalate, *published.block);
        }
        // Block is left out because the one in force already comes from the compiled policy. If
        // the policy states 0.70/0.50 and the channel stores no pair, the request carries
        // 0.80/0.55, so the warning appears and suggests 0.70/0.50.
        if (proved.allow && proved.escalate) {
            if (proved.allow != force.allow || proved.escalate != force.escalate)
                out += fmt::format(
                    "\n⚠ the band in force is NOT the band this contract was proved against.\n  The guardian service "
                    "compiled this contract and checked it clears its own examples at\n  allow {0:.2f} · escalate "
                    "{1:.2f}. This connector sends allow {2:.2f} ·\n  escalate {3:.2f} on every call instead, so that "
                    "check does not carry over and nothing has\n  shown that any message clears this channel as "
                    "configured.\n  What would make it reachable again: set this channel's pair to {0:.2f}/{1:.2f},\n  "
                    "or recompile the contract so the service proves it at the pair you want.\n",
                    *proved.allow, *proved.escalate, *force.allow, *force.escalate);
        } else {
            // One missing number out of allow and escalate is enough to reach this branch, as the
            // pair can then not be compared.
            out += "\n⚠ the band this contract was PROVED against: NOT STATED. The compiled policy on this\n  channel "
                   "carries no band of its own, so the service's check that this contract\n  clears its own examples "
                   "cannot be matched to the numbers above — treat this\n  channel's reachability as unproven rather "
                   "than as agreed. Recompiling the contract\n  (`tarn channel guardian <channel> --contract …`) is "
                   "what would produce one.\n";
        }
    }

    // Everything gathered so far needs no service, so it is kept and returned with the reason. The
    // return must come before the capabilities are dereferenced below.
    if (!capabilities) {
        out += fmt::format("\nthe base set every channel asks: COULD NOT REACH THE GUARDIAN SERVICE — {}\n  The base "
                           "questions, and the band the service itself publishes, are the service's to\n  state; this "
                           "connector holds no copy of either, so neither can be shown here. What is\n  above was read "
                           "from this channel and this binary and is what WOULD be sent — nothing\n  has confirmed it "
                           "against the service.\n",
                           capabilities.error().message);
        return out;
    }
    const Json* base = json_obj(*capabilities, "base_questions");
    // `none` stands in for a missing list and has to outlive both pointers. A service that
    // publishes only `post` therefore gets just that heading, and the EMPTY message needs both
    // lists to be empty.
    const Json none = Json::array();
    const Json* pre = base ? json_arr(*base, "pre") : nullptr;
    const Json* post = base ? json_arr(*base, "post") : nullptr;
    if (!pre) pre = &none;
    if (!post) post = &none;
    if (pre->empty() && post->empty())
        return out + "\nthe base set every channel asks: the service published an EMPTY one, so every\n  question "
                     "deciding a call here is one your own contract compiled to.\n";
    out += "\nthe base set every channel asks, as the service publishes it:\n";
    if (!pre->empty()) out += "  pre  — asked of an incoming message\n" + questions_lines(pre);
    if (!post->empty()) out += "  post — asked of a reply before it leaves\n" + questions_lines(post);
    return out;
}

// Both parameters are taken by value, so the coroutine's frame owns them across its awaits and
// `word` may stay a view into `args`.
asio::awaitable<Result<void>> chancli_guardian(ChannelContext context, ParsedArgs args) {
    std::optional<std::string_view> word;
    if (args.positionals.size() > 1) word = args.positionals[1];
    auto found = chancli_resolve_channel(context.folder, word);
    if (!found) co_return std::unexpected(found.error());
    const std::string id = chan_id(*found);
    // Reading the contract here returns a bad argument before the record is touched. The text
    // itself is applied later, from the same flags, inside the update.
    auto contract = chancli_text_or_file_flag(args.flags, "contract");
    if (!contract) co_return std::unexpected(contract.error());
    const bool contract_given = contract->has_value();

    // The flags are applied to the record as it is under the lock, so a refusal saves nothing.
    const ChannelStore store = chancli_store(context);
    auto saved = chan_update(store, id, [&](ChannelRecord& r) -> Result<bool> {
        if (auto applied = chancli_guardian_flags(r, args.flags); !applied) return std::unexpected(applied.error());
        return true;
    });
    // The result has two layers: an error from the update, and an empty optional when the channel
    // is not there any more.
    if (!saved) co_return std::unexpected(saved.error());
    if (!*saved) co_return failf("channel {} is no longer in {}", id, store.dir.string());
    ChannelRecord record = std::move(**saved);

    // When no compile is attempted, `policy` and `compile_error` both stay empty and the command
    // ends after the status text.
    const bool attempt = chan_guardian_armed(record) && !args_has_flag(args.flags, "no-compile");
    std::optional<Json> policy;
    std::optional<std::string> compile_error;
    if (attempt) {
        // The service is awaited after the update has finished, so the lock is not held during a
        // network call. The new policy goes back through a second update.
        auto compiled = co_await guardctl_compile_cli(record);
        if (!compiled) {
            compile_error = compiled.error().message;
        } else {
            policy = compiled->policy;
            // `compiled` is false when the record already held a policy for its present contract,
            // and then there is nothing to write.
            if (compiled->compiled) {
                if (auto again = guardian_save_compiled(store, id, record); !again) co_return std::unexpected(again.error());
            }
        }
    }

    std::string out = fmt::format("{}  guardian {}\n", id, chancli_guardian_text(record));
    const bool off_asked = args_has_flag(args.flags, "off") || args_has_flag(args.flags, "no-guardian");
    // The note is left out when this same command asked for the guardian to be off.
    if (contract_given && !chan_guardian_armed(record) && !off_asked)
        out += fmt::format("  the contract was saved, but the guardian stayed OFF — this channel was disarmed\n  "
                           "deliberately, and editing the contract does not re-arm it. Arm it with:\n      tarn channel "
                           "guardian {} --on\n",
                           id);
    // The flags are already saved, so a failed compile is a warning on stderr and the command
    // still returns success. The status text goes to stdout first.
    if (compile_error) {
        if (auto w = chancli_print(out); !w) co_return w;
        std::fputs(fmt::format("\nwarning: could not compile this contract for review: {}\nThe contract IS stored and "
                               "nothing has compiled it, so the guardian is NOT in force and every call is refused "
                               "until it compiles. Check the service before relying on this channel.\n",
                               *compile_error)
                       .c_str(),
                   stderr);
        co_return Result<void>{};
    }
    if (!policy) co_return chancli_print(out);
    // With --json the command ends here, without asking for capabilities or printing the band
    // report.
    if (args_has_flag(args.flags, "json")) co_return chancli_print(out + json_pretty(*policy) + "\n");

    // Each branch below replaces this first value. Failing to find or reach the service is handed
    // to the report instead of being returned, so the compiled policy is still shown.
    Result<Json> capabilities = fail("no guardian service");
    if (auto service = guardian_service_of(record); !service) {
        capabilities = std::unexpected(service.error());
    } else if (auto answer = co_await guardctl_capabilities(*service); !answer) {
        capabilities = std::unexpected(Error(answer.error().message));
    } else {
        capabilities = std::move(*answer);
    }
    out += "\nwhat this contract compiles to — read it before you rely on it:\n\n";
    out += guardian_policy_summary(*policy);
    out += chancli_band_report(record, *policy, capabilities);
    co_return chancli_print(out);
}

}  // namespace tarn::channel
