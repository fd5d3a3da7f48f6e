#include "mesh/egress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/lineappend.hpp"

namespace tarn::mesh {

namespace fs = std::filesystem;

namespace {

// The harnesses the decision knows, by the base URL that confines them.
enum class Harness : uint8_t { Claude, Pi, Codex };

std::optional<Harness> harness_of(std::string_view name) {
    if (name == "claude") return Harness::Claude;
    if (name == "pi") return Harness::Pi;
    if (name == "codex") return Harness::Codex;
    return std::nullopt;
}

std::string_view pin_text(Harness h) {
    switch (h) {
        case Harness::Claude: return "ANTHROPIC_BASE_URL";
        case Harness::Pi: return "a pi provider-override file (pi ignores ANTHROPIC_BASE_URL)";
        case Harness::Codex: return "an OpenAI-compatible base URL";
    }
    return {};
}

std::string system_text(int code) { return Error::from_errno(code).message; }

}  // namespace

std::string_view egress_policy_word(EgressPolicy policy) {
    switch (policy) {
        case EgressPolicy::Open: return "open";
        case EgressPolicy::Gated: return "gated";
        case EgressPolicy::LocalOnly: return "local-only";
    }
    return "open";
}

bool egress_base_url_set(const std::optional<std::string>& base_url) {
    return base_url && !trim_unicode(*base_url).empty();
}

EgressDecision model_egress_remedy(EgressPolicy policy, std::string_view harness,
                                   const std::optional<std::string>& anthropic_base_url,
                                   const std::optional<std::string>& openai_base_url) {
    EgressDecision d;
    d.harness = std::string(harness);
    const auto known = harness_of(harness);
    if (!known) {
        d.kind = EgressDecision::Kind::Unknown;
        return d;
    }
    if (policy == EgressPolicy::Open) {
        d.kind = EgressDecision::Kind::Allowed;
        return d;
    }
    const bool codex = *known == Harness::Codex;
    if (egress_base_url_set(codex ? openai_base_url : anthropic_base_url)) {
        d.kind = EgressDecision::Kind::Allowed;
        d.pinned_by = std::string(pin_text(*known));
        return d;
    }
    d.kind = EgressDecision::Kind::Refused;
    const std::string_view word = egress_policy_word(policy);
    if (codex) {
        d.reason = fmt::format(
            "codex reads its base URL from TARNKIT_CODEX_API_BASE / LLM_API_BASE / OPENAI_BASE_URL and never from "
            "ANTHROPIC_BASE_URL, so an Anthropic gateway does not confine it. Under '{}' it would reach OpenAI "
            "directly.",
            word);
        d.remedy =
            "on the machine: `tarn machine codex-auth set <BASE> <KEY>` — codex's own base tier, which an Anthropic "
            "endpoint cannot supply";
    } else {
        d.reason = fmt::format(
            "this host's egress policy is '{}' and no gateway base URL is configured, so there is nothing to pin the "
            "model endpoint to. A HOST configures none (#0263 removed every way to), so the endpoint has to come "
            "from the machine's own account.",
            word);
        d.remedy =
            "on the machine: `tarn machine auth set <URL> <KEY>` — pins claude AND pi, with the machine's own "
            "credential, so it violates nothing #0263 decided";
    }
    return d;
}

std::string egress_decision_line(const EgressDecision& d) {
    switch (d.kind) {
        case EgressDecision::Kind::Allowed:
            if (!d.pinned_by) return fmt::format("{}: allowed (policy does not enforce)", d.harness);
            return fmt::format("{}: allowed, pinned by {}", d.harness, *d.pinned_by);
        case EgressDecision::Kind::Refused:
            return fmt::format("{}: REFUSED — {} Remedy: {}", d.harness, d.reason, d.remedy);
        case EgressDecision::Kind::Unknown:
            break;
    }
    return fmt::format("{}: unknown to this daemon — not refused, not offered; upgrade the daemon or check the id",
                       d.harness);
}

const std::string& egress_decision_harness(const EgressDecision& d) { return d.harness; }

std::string_view egress_outcome_word(const EgressDecision& d) {
    switch (d.kind) {
        case EgressDecision::Kind::Allowed: return "allowed";
        case EgressDecision::Kind::Refused: return "refused";
        case EgressDecision::Kind::Unknown: break;
    }
    return "unknown";
}

Result<void> egress_record(const fs::path& state_dir, EgressPolicy policy, const EgressDecision& decision,
                           uint64_t at_ms) {
    Json row = Json::object();
    row["at"] = at_ms;
    row["policy"] = egress_policy_word(policy);
    row["harness"] = decision.harness;
    row["outcome"] = egress_outcome_word(decision);
    row["detail"] = egress_decision_line(decision);
    const std::string line = json_compact(row) + "\n";

    const fs::path path = state_dir / "egress-decisions.jsonl";
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failf("egress: cannot open {} for append: {}", path.string(), system_text(errno));
    // Processes append at once with no lock between them: a part line a killed one left is fenced
    // off, never cut, and the reader skips it.
    auto appended = plat::append_lines(fd, line, plat::TornTail::fence);
    ::close(fd);
    if (!appended) return failf("egress: cannot append to {}: {}", path.string(), appended.error().message);
    return {};
}

}  // namespace tarn::mesh
