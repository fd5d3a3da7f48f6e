/*
 * Reports guardian refusals and holds to the caller's side as `refused` rows, and closes holds
 * that nobody decided. A hold is announced with `held` set; if a periodic pass later finds it
 * overdue, it is resolved and a row with the same review id, a note and no `held` member follows.
 * Rows go to the session's released stream where there is one; post holds and automatic denials
 * also go to the channel's thread. A pass carries nothing over to the next, but works from the
 * live sessions and the files in their folders.
 */
#include "channel/review/holds.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "channel/calls/outbox.hpp"
#include "channel/verbs/retired.hpp"
#include "channel/review/review.hpp"
#include "channel/store.hpp"
#include "channel/calls/thread.hpp"
#include "session/livetable.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kReaperNote =
    "This answer was not reviewed in time, so it was not sent. Nothing was delivered. Asking again in different "
    "words is the thing most likely to get through — the same wording will be judged the same way.";

std::string pinned_session(const ChannelRecord& r) {
    return std::string(trim(json_str(r, "session").value_or("")));
}

// Denies the folder's holds past the bound; answers how many.
size_t deny_overdue(const fs::path& folder) {
    const fs::path reviews = chan_reviews_dir(folder);
    const uint64_t now = now_ms();
    size_t denied = 0;
    for (const Json& review : review_list(reviews)) {
        const Json* held = review.contains("heldMs") ? &review["heldMs"] : nullptr;
        const bool timed = held && held->is_number();
        // A hold without a numeric `heldMs` counts as overdue. The bound itself is still in time:
        // held at 1,000,000, a message stays at 1,300,000 and is denied at 1,300,001.
        if (timed && !(held->get<double>() + double(kDecisionBoundMs) < double(now))) continue;
        auto review_id = json_str(review, "reviewId");
        if (!review_id) continue;
        const std::string channel_id = json_str(review, "channelId").value_or("");
        // Resolved before any row is written, so the caller is not told of a denial that failed.
        // On failure nothing is counted, and a later pass meets the hold again if it is still
        // listed.
        auto resolved = chanreview_resolve(reviews, *review_id, true, kReaperApprover);
        if (!resolved) {
            log_line(fmt::format("[chanrelease] hold {} on channel {} is past the decision bound and could NOT be "
                                 "denied ({}) — it stays in `tarn channel review list` and the caller is still waiting",
                                 *review_id, channel_id, resolved.error().message));
            continue;
        }
        // Without a stored verdict the summary is built from a bare `escalate` band, the one that
        // puts a message on hold.
        const Json* verdict = resolved->contains("verdict") ? &(*resolved)["verdict"] : nullptr;
        Json escalate = Json::object();
        escalate["band"] = "escalate";
        Json row = Json::object();
        row["phase"] = json_str(*resolved, "phase").value_or("post");
        row["channelId"] = json_str(*resolved, "channelId").value_or(channel_id);
        row["callId"] = json_str(*resolved, "callId").value_or("");
        row["reviewId"] = *review_id;
        row["guardian"] = released_guardian_summary(verdict && !verdict->is_null() ? *verdict : escalate);
        row["note"] = std::string(kReaperNote);
        const std::string cid = row["channelId"].get<std::string>();
        // A channel whose record cannot be loaded, or that pins no session, gets no stream row,
        // yet the thread row below is still written.
        if (auto record = chan_load_by_id(chan_store_at(folder), cid))
            if (std::string session = pinned_session(*record); !session.empty())
                chanrelease_append_row(folder, session, "refused", row, now);
        chanthread_append(folder, cid, "refused", "owner", row, now);
        ++denied;
    }
    return denied;
}

}  // namespace

// The row differs from the reaper's in having `held` and no note; the shared `reviewId` ties the
// two together.
std::optional<Json> chanrelease_hold(const fs::path& folder, const ChannelRecord& channel, std::string_view channel_id,
                                     std::string_view call_id, std::string_view review_id, const Json& decision,
                                     uint64_t now_ms) {
    Json row = Json::object();
    row["phase"] = "post";
    row["channelId"] = std::string(channel_id);
    row["callId"] = std::string(call_id);
    row["reviewId"] = std::string(review_id);
    row["held"] = true;
    row["guardian"] = released_guardian_summary(decision);
    std::optional<Json> written;
    if (std::string session = pinned_session(channel); !session.empty())
        written = chanrelease_append_row(folder, session, "refused", row, now_ms);
    chanthread_append(folder, channel_id, "refused", "owner", row, now_ms);
    return written;
}

// Writes to the released stream alone, with no thread row as for a post hold. `reviewId` and
// `held` are set together, so a row with neither is a refusal, not a wait.
std::optional<Json> chanrelease_pre_review_row(const fs::path& folder, std::string_view session_id,
                                               std::string_view channel_id, std::string_view call_id,
                                               const Json& decision, const std::optional<std::string>& review_id,
                                               uint64_t now_ms) {
    const std::string session(trim(session_id));
    if (session.empty()) return std::nullopt;
    Json row = Json::object();
    row["phase"] = "pre";
    row["channelId"] = std::string(channel_id);
    row["callId"] = std::string(call_id);
    row["guardian"] = released_guardian_summary(decision);
    if (review_id) {
        row["reviewId"] = *review_id;
        row["held"] = true;
    }
    return chanrelease_append_row(folder, session_id, "refused", row, now_ms);
}

std::vector<fs::path> chanrelease_reaper_folders(const session::LiveSessions& live) {
    std::vector<fs::path> out;
    auto add = [&out](const std::string& dir) {
        if (dir.empty()) return;
        fs::path p(dir);
        // Paths are compared as written, without touching the disk: `/p` and `/p/` stay two
        // entries.
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    };
    for (const std::string& id : session::session_registry_ids(live)) {
        auto row = session::session_registry_get(live, id);
        if (!row) continue;
        add(row->directory);
        if (row->metadata.is_object()) add(json_str(row->metadata, "projectRoot").value_or(""));
    }
    return out;
}

// Filing covers all folders before the first hold is denied; a file that could not be archived is
// logged and does not stop the pass.
size_t chanrelease_reaper_pass(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders)
        for (const ReapRow& row : chan_reap_scan(folder, true)) {
            // Faults of this kind pass without a log line; for the rest, a missing destination is
            // logged as a failed archive.
            if (row.kind == ReapRow::Kind::other_fault) continue;
            if (row.destination)
                log_line(fmt::format("[tarnkit:chanreap] archived {}/.tarnkit/channels/{} — {} — moved to {}",
                                     folder.string(), row.file, row.reason, row.destination->string()));
            else
                log_line(fmt::format("[tarnkit:chanreap] could NOT archive {}/.tarnkit/channels/{} — {}",
                                     folder.string(), row.file, row.reason));
        }
    size_t denied = 0;
    for (const fs::path& folder : folders) denied += deny_overdue(folder);
    if (denied > 0)
        log_line(fmt::format("[tarnkit:chanreview] {} held call(s) passed the decision bound with nobody reviewing "
                             "them: denied, and the caller told to ask differently",
                             denied));
    return denied;
}

// Passes of this task cannot overlap, as the next sleep starts after the last pass has returned.
// With a 300 s period and bound, a hold that is 299 s old at one pass waits for the next and is
// denied at about 599 s.
asio::awaitable<void> chanrelease_reaper(std::shared_ptr<session::LiveSessions> live) {
    const auto period = test_period("TARN_TEST_CHANREAP_MS", std::chrono::milliseconds(kReaperPeriodMs));
    for (;;) {
        co_await sleep_for(period);
        // Folders are gathered anew in each pass, so sessions started since the last one are
        // covered. `live` can be captured by reference because the coroutine holds it while
        // awaiting the pass.
        auto pass = [&live] { chanrelease_reaper_pass(chanrelease_reaper_folders(*live)); };
        co_await run_blocking(pass);
    }
}

}  // namespace tarn::channel
