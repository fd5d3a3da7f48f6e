/*
 * Reads one artifact from the server, reduces the answer to a JSON array and stores it in a local
 * file. The key distinction is between an empty list, which goes on to replace the file's
 * contents, and ProvidersNotSynced, which ends the run before the file is touched. The result of
 * either step becomes a ProviderSyncOutcome, which is logged and returned.
 */
#include "daemon/records/providers.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "foundation/http/error.hpp"

namespace tarn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigArtifact = "tarnkit-app-config";
// Set by the first provider_sync_start and never cleared, so a failed sync is not started again
// through it in this process.
std::atomic<bool> g_started{false};

std::optional<Json> read_json_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The false argument turns off exceptions: malformed text comes back as a discarded value. The
    // caller treats that like a missing file and writes a new one.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace

std::variant<Json, ProvidersNotSynced> provider_list_of(const JsonResult& answer) {
    if (!answer) {
        // Only the server's own 404 says there is no configuration: a transport failure whose text
        // happens to hold "404" or "not found" (a port, "host not found") must not empty the list.
        const RequestError& error = answer.error();
        if (error.http && error.http->status == 404) return Json::array();
        return ProvidersNotSynced{fmt::format("cannot read {}: {}", kConfigArtifact, error.message)};
    }
    // Points into `answer` rather than copying, so it is valid only as long as `answer` is.
    const Json* manifest = answer->is_object() && answer->contains("manifest") ? &(*answer)["manifest"] : nullptr;
    // An answer without a usable manifest or without the field counts as an empty list, not as a
    // failure, and so empties the stored list.
    if (!manifest || !manifest->is_object() || !manifest->contains("providers")) return Json::array();
    const Json& providers = (*manifest)["providers"];
    if (providers.is_null()) return Json::array();
    if (providers.is_array()) return providers;
    // A field of another type, such as an object, says nothing reliable about the list, so the
    // file is kept.
    return ProvidersNotSynced{fmt::format("the {} manifest has a 'providers' field that is not an array (got {})",
                                          kConfigArtifact, json_kind_phrase(providers))};
}

ProviderSyncOutcome providers_file_update(const fs::path& file, const Json& list) {
    Json doc = Json::object();
    doc["providers"] = list;
    // Parsed values are compared, so a difference in whitespace alone causes no write. Any other
    // top-level key makes the documents differ, and the rewrite drops it.
    if (auto current = read_json_file(file); current && *current == doc) return ProvidersUnchanged{list.size()};

    if (!file.has_parent_path()) return ProvidersWriteFailed{fmt::format("{} has no parent", file.string())};
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return ProvidersWriteFailed{Error(ec.message()).context(file.parent_path().string()).message};

    // With process id 4321, providers.json gives providers.json.tmp.4321. Being in the same
    // directory keeps the rename within one file system, and the id keeps two processes off each
    // other's temporary file.
    fs::path tmp = file;
    tmp.replace_extension(fmt::format("json.tmp.{}", ::getpid()));
    {
        // The inner scope closes the stream before the rename below.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << doc.dump(2);
        // Flushing first makes a failed buffered write, such as on a full disk, show in the test
        // that follows; that test also catches a failed open.
        out.flush();
        if (!out) {
            fs::remove(tmp, ec);
            return ProvidersWriteFailed{fmt::format("cannot write {}", tmp.string())};
        }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        // The clean-up gets its own error code, since reusing `ec` would overwrite the rename's
        // error before it is reported.
        std::error_code rm;
        fs::remove(tmp, rm);
        return ProvidersWriteFailed{fmt::format("cannot replace {}: {}", file.string(), ec.message())};
    }
    return ProvidersWritten{list.size()};
}

std::string provider_sync_line(const ProviderSyncOutcome& outcome) {
    if (auto* w = std::get_if<ProvidersWritten>(&outcome))
        return fmt::format("[tarnkit:providers] synced {} provider(s) from the account", w->count);
    if (auto* n = std::get_if<ProvidersNotSynced>(&outcome))
        return fmt::format("[tarnkit:providers] not synced ({}) — the existing list on this machine is untouched",
                           n->reason);
    if (auto* f = std::get_if<ProvidersWriteFailed>(&outcome))
        return fmt::format("[tarnkit:providers] sync failed: {} — the existing list is untouched", f->error);
    // Reached for ProvidersUnchanged; provider_sync takes the empty text as nothing to log.
    return {};
}

asio::awaitable<ProviderSyncOutcome> provider_sync(fs::path home, std::string server, std::string workspace,
                                                   std::string token) {
    const std::string url =
        fmt::format("{}/artifacts/read?artifact_id={}", service_url(server, workspace), kConfigArtifact);
    auto answer = co_await json_request("GET", url, token, std::nullopt);
    auto list = provider_list_of(answer);
    ProviderSyncOutcome outcome = std::holds_alternative<ProvidersNotSynced>(list)
                                      ? ProviderSyncOutcome(std::get<ProvidersNotSynced>(list))
                                      : providers_file_update(home / "providers.json", std::get<Json>(list));
    if (std::string line = provider_sync_line(outcome); !line.empty()) log_line(line);
    co_return outcome;
}

void provider_sync_start(fs::path home, std::string server, std::string workspace, std::string token) {
    // exchange returns the previous value, so of several simultaneous callers exactly one gets
    // past this line.
    if (g_started.exchange(true)) return;
    // The strings are passed as parameters, which the coroutine frame owns. Captures would live in
    // the lambda object, which is gone once this statement ends, while the coroutine runs on.
    asio::co_spawn(runtime().io(),
                   [](fs::path h, std::string s, std::string w, std::string t) -> asio::awaitable<void> {
                       (void)co_await provider_sync(std::move(h), std::move(s), std::move(w), std::move(t));
                   }(std::move(home), std::move(server), std::move(workspace), std::move(token)),
                   asio::detached);
}

}  // namespace tarn::daemon
