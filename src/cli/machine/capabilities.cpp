#include "cli/machine/capabilities.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/credentials/remotews.hpp"
#include "platform/files.hpp"
#include "remote/quiet.hpp"
#include "remote/roster.hpp"

namespace tarn::cli {

namespace {

constexpr std::string_view kSecretWords[] = {"token",      "secret", "password",   "passcode",   "credential",
                                             "apikey",     "api_key", "privatekey", "private_key"};

constexpr std::string_view kNoCapabilities =
    "This machine published NO capabilities at all.\n"
    "\n"
    "That is not \"fine\", and it is not the same as publishing them as false. Every gate that reads these\n"
    "flags treats an ABSENT flag as NO, so the features behind them are refused and nothing says why. The\n"
    "usual cause is a daemon too old to name what it can do: check its version with `tarn machine info`\n"
    "and roll it forward with `tarn update`.";

constexpr std::string_view kNotKnown =
    "This says NOTHING about what that machine can do. A machine that did not answer and a machine that\n"
    "published nothing are different states with opposite remedies — wake the first, upgrade the second —\n"
    "so no capability may be inferred from this in either direction.";

bool secret_key(std::string_view key) {
    const std::string lower = to_lower_ascii(key);
    return std::ranges::any_of(kSecretWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

Json secret_ref(std::string_view key) { return fmt::format("secret://{}", key); }

// The selector's machine: an exact id first, else the only id that contains it.
Result<std::string> capability_machine(const std::vector<remote::RosterEntry>& machines, const std::string& selector) {
    if (!selector.empty()) {
        for (const auto& [id, _] : machines)
            if (id == selector) return id;
        std::vector<std::string> hits;
        for (const auto& [id, _] : machines)
            if (id.find(selector) != std::string::npos) hits.push_back(id);
        if (hits.size() == 1) return hits.front();
        if (hits.empty()) return failf("no machine matching '{}' in this workspace", selector);
        return failf("'{}' matches {} machines: {} — name one exactly", selector, hits.size(), fmt::join(hits, ", "));
    }
    if (machines.empty()) return fail("no machines in this workspace (is the daemon running and logged in?)");
    if (machines.size() > 1) return fail("multiple machines — name one with -m <machine>");
    return machines.front().first;
}

}  // namespace

Json redact_secrets(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& v : value) out.push_back(redact_secrets(v));
        return out;
    }
    if (!value.is_object()) return value;
    Json out = Json::object();
    for (const auto& [key, v] : value.items()) out[key] = secret_key(key) ? secret_ref(key) : redact_secrets(v);
    return out;
}

boost::asio::awaitable<Result<void>> machine_capabilities(FlagMap flags) {
    auto cw = co_await remote_creds_and_ws(args_value_of(flags, "workspace"));
    if (!cw) co_return fail(cw.error());
    auto machines = co_await remote::discover_machine_services(cw->creds, cw->workspace);
    if (!machines) co_return fail(machines.error());
    std::optional<std::string> selector = args_value_of(flags, "machine");
    if (!selector) selector = args_value_of(flags, "m");
    auto chosen = capability_machine(*machines, selector.value_or(""));
    if (!chosen) co_return fail(chosen.error());
    std::string presence;
    for (const auto& [id, p] : *machines)
        if (id == *chosen) {
            presence = p;
            break;
        }

    auto info = co_await remote::call_service_retrying(cw->creds, cw->workspace, *chosen, "getMachineInfo",
                                                       Json::array());
    // Rows by key in byte order.
    std::vector<std::pair<std::string, Json>> rows;
    if (info) {
        const Json* metadata = json_obj(*info, "metadata");
        const Json* caps = metadata ? json_obj(*metadata, "capabilities") : nullptr;
        if (caps)
            for (const auto& [key, v] : caps->items())
                rows.emplace_back(key, secret_key(key) ? secret_ref(key) : redact_secrets(v));
        std::ranges::sort(rows, [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    const std::string state = !info ? "unreachable" : rows.empty() ? "none" : "published";

    std::string out;
    if (args_has_flag(flags, "json")) {
        Json j = Json::object();
        j["machine"] = *chosen;
        j["presence"] = presence;
        j["source"] = "getMachineInfo";
        j["state"] = state;
        if (state == "unreachable") {
            j["capabilities"] = nullptr;
            j["note"] = fmt::format("{}\n\n{}", info.error().message, kNotKnown);
        } else {
            Json caps = Json::object();
            for (const auto& [k, v] : rows) caps[k] = v;
            j["capabilities"] = std::move(caps);
            j["note"] = state == "none" ? Json(kNoCapabilities) : Json(nullptr);
        }
        out = json_pretty(j) + "\n";
    } else {
        // Keys, values and the presence are what another machine published: printed as text only.
        const std::string shown = terminal_safe(trim(presence));
        out = fmt::format(
            "Machine:   {}\nPresence:  {}\n"
            "Source:    getMachineInfo over the mesh — the server routed this to the daemon registered for that\n"
            "           machine and these are the bytes it sent back. This is the same call the app makes to fill\n"
            "           machine.metadata, and it is NOT this binary's own idea of what it would publish.\n",
            terminal_safe(*chosen), shown.empty() ? std::string("not reported") : shown);
        if (state == "published") {
            std::vector<std::pair<std::string, std::string>> shown_rows;
            size_t width = 0;
            for (const auto& [k, v] : rows) {
                shown_rows.emplace_back(terminal_safe(k),
                                        terminal_safe(v.is_string() ? v.get<std::string>() : json_compact(v)));
                width = std::max(width, shown_rows.back().first.size());
            }
            out += fmt::format("\nPUBLISHED CAPABILITIES ({}):\n", rows.size());
            for (const auto& [k, v] : shown_rows) out += fmt::format("  {:<{}}  {}\n", k, width, v);
            out += "\nAny key NOT listed above is ABSENT on that machine, and every gate reading these\nflags treats "
                   "ABSENT as NO.\n";
        } else if (state == "none") {
            out += fmt::format("\nPUBLISHED CAPABILITIES: NONE\n\n{}\n", kNoCapabilities);
        } else {
            out += fmt::format("\nPUBLISHED CAPABILITIES: NOT KNOWN — that machine did not answer.\n\n  {}\n\n{}\n",
                               terminal_safe(info.error().message), kNotKnown);
        }
    }
    if (auto written = plat::write_standard_output(out); !written)
        co_return fail(written.error().context("could not write to standard output"));
    co_return Result<void>{};
}

}  // namespace tarn::cli
