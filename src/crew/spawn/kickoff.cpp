#include "crew/spawn/kickoff.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tarn::crew {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPushSentence =
    "push your branch, then report the sha, the file list with line counts, and what you MEASURED as distinct from "
    "what you INFERRED — keep the two apart, because your lead acts on the first and discounts the second";

constexpr std::string_view kBriefPointer =
    "YOUR BRIEF IS A FILE, NOT THIS MESSAGE. Read it before you do anything else:\n\n    cat {}\n\nThat file holds "
    "your whole charge - the feature brief, any issue you own, your fence, the commit rules and how to hand back. It "
    "is in your own working directory, so it costs nothing and needs no network. NOTHING RE-INJECTS IT into this "
    "conversation: re-read it whenever you have lost the thread - after a compaction, after a long tool run, and "
    "before you report done.";

constexpr std::string_view kStopSentence =
    "\n\nWhen this session stops, your lead is sent a one-line notification automatically. You do not have to do "
    "anything for that, and it is not a substitute for `tarn feature report`.";

// Every run of white space one blank, trimmed; lower-cased when asked.
std::string fold_blanks(std::string_view text, bool lower) {
    std::string out;
    bool blank = false;
    for (char c : trim(text)) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
    }
    return out;
}

}  // namespace

namespace handback {

bool LeadOnDone::in_text(std::string_view text) {
    const std::string folded = fold_blanks(text, true);
    return folded.find("feature done") == std::string::npos && folded.find("crew done") == std::string::npos;
}

std::string hand_back(bool silent, const Ceiling& ceiling) {
    const std::string fact = ceiling_sentence(ceiling);
    if (!silent)
        return fmt::format("\n\nHOW TO HAND THIS BACK: when it is done, {}.\n\nON THE HAND-BACK COMMAND: your lead's "
                           "own words in this message already address it, so this tail is deliberately NOT adding a "
                           "second, opposite order (#1140) — do what they wrote. As a fact about the box rather than "
                           "an instruction: {}.",
                           kPushSentence, fact);
    if (std::holds_alternative<Ceiling::One>(ceiling.v) || std::holds_alternative<Ceiling::Unreadable>(ceiling.v))
        return fmt::format("\n\nHOW TO HAND THIS BACK: when it is done, do NOT run `tarn feature done` — {}, and "
                           "`feature done` runs a FULL cargo suite in your own worktree, so it takes the single slot "
                           "your lead's train is holding TO LAND YOUR WORK. A child that spends it lands nothing and "
                           "costs everyone the rebuild. Instead: {}. Your lead lands it from the remote ref.",
                           fact, kPushSentence);
    return fmt::format("\n\nHOW TO HAND THIS BACK: when it is done, {}. Then run `tarn feature done` as usual — {}.",
                       kPushSentence, fact);
}

}  // namespace handback

std::string derive_label(const std::optional<std::string>& name, const std::optional<std::string>& first_title,
                         std::string_view brief) {
    std::string_view pick = brief;
    if (name && !trim(*name).empty()) pick = *name;
    else if (first_title && !trim(*first_title).empty()) pick = *first_title;
    const std::string one = fold_blanks(pick, false);
    if (utf8_length(one) <= 56) return one;
    std::string head(utf8_prefix(one, 55));
    // A cut that falls on a blank already ends a word; otherwise back off to the last blank.
    const bool at_word_end = one.size() > head.size() && one[head.size()] == ' ';
    if (size_t sp = head.rfind(' '); !at_word_end && sp != std::string::npos && sp > 0) head = head.substr(0, sp);
    head = std::string(trim_end(head));
    return head + "…";
}

std::vector<std::string> parse_areas(const std::optional<std::string>& list) {
    std::vector<std::string> out;
    if (!list) return out;
    for (const auto& piece : split(*list, ',')) {
        std::string t(trim(piece));
        if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
    return out;
}

std::string area_charge(const std::vector<std::string>& areas) {
    if (areas.empty()) return {};
    std::vector<std::string> lines;
    for (const auto& a : areas) lines.push_back(fmt::format("  - {}", a));
    return fmt::format(
        "\n\nYOUR AREA — you may commit ONLY these paths:\n{}\nA sibling child owns the rest, and the pre-commit hook "
        "REFUSES a commit that stages anything outside this list, so you will not discover the boundary by colliding "
        "with someone. If your issue genuinely needs a file outside it, do NOT edit it and do NOT use --no-verify: "
        "report it with `tarn feature report --blocker \"needs <path>, outside my area\"` and your lead will either "
        "widen your area or route it to whoever owns that file.",
        fmt::join(lines, "\n"));
}

std::string oracle_charge(const std::optional<std::string>& oracle, bool standalone) {
    if (!oracle || trim(*oracle).empty()) return {};
    const std::string o(trim(*oracle));
    return fmt::format(
        "\n\nYOUR DONE IS VERIFIED, NOT TAKEN ON TRUST. Your lead attached the oracle `{0}`. `tarn feature done` runs "
        "it in {1} and then asks an INDEPENDENT reviewer — one that reads the actual code, not this transcript — "
        "whether the brief is genuinely met; it refuses while either says no, and tells you why. Your lead's `tarn "
        "feature merge` re-runs the same oracle here before merging. So run `{0}` yourself as you go: a refusal means "
        "there is still work, not that the tool is broken.",
        o, standalone ? "this folder" : "this worktree");
}

namespace childmode {

std::string issue_charge(const CrewIssue& issue, bool silent, const Ceiling& ceiling) {
    std::string out = fmt::format(
        "\n\nYou OWN backlog issue #{0} — \"{1}\". Run `tarn issue show {0}` for the full record and leave your notes "
        "on it with `tarn issue comment {0} \"…\"` as you go.",
        issue.id, issue.title);
    if (issue.body && !trim(*issue.body).empty()) out += fmt::format("\n\nIssue #{} says:\n{}", issue.id, trim(*issue.body));
    if (issue.verify && issue.verify->second == "command") {
        out += fmt::format("\n\nDone means this command passes — run it before you report done:\n    {}",
                           issue.verify->first);
    } else if (issue.verify) {
        out += fmt::format(
            "\n\nDone means: {}\nThat criterion is a judgement — nothing executes it. So leave behind something "
            "RE-RUNNABLE that shows it holds, and put it in a comment on the issue as a literal command (plus any "
            "screenshot/report path it writes). The close demands it as `--evidence \"<cmd>\"` and REFUSES without "
            "it; for a UI surface it must reach a DESKTOP viewport (<w>x<h> with w ≥ 1024), because landed is not "
            "reachable.",
            issue.verify->first);
    } else {
        out += "\n\nThe issue carries no verify criterion — state plainly what you checked, in a comment on the issue, "
               "before you report done.";
    }
    out += fmt::format(
        "\n\nWhen it is genuinely done and verified, post the evidence with `tarn issue comment {0} \"…\"`. DO NOT "
        "close #{0} yourself — the merge closes it, so closed always means landed. Closing it by hand before the "
        "merge would be refused anyway: at that moment your fix is still only on this branch.",
        issue.id);
    out += handback::hand_back(silent, ceiling);
    return out;
}

Kickoff worktree_brief(std::string_view branch, std::string_view base, std::string_view lead, std::string_view brief,
                       const std::optional<std::string>& oracle, const Ceiling& ceiling) {
    const std::string b(trim(brief));
    Kickoff k;
    k.opening = fmt::format("You are a crew feature child on branch `{}` (base `{}`), reporting to lead `{}`.", branch,
                            base, lead);
    k.charge = fmt::format(
        "Feature brief:\n{}\n\nWork in this worktree. Keep tests green, report milestones with `tarn feature "
        "report`. After merge you'll be closed.\n\nCOMMIT ONLY IN THIS WORKTREE, and name every file: `git commit "
        "<path>…`, never `git commit -a` and never a bare `git commit`. The main checkout's git INDEX is shared by "
        "every session in it, so a commit made there takes whatever those sessions have staged, under your name, from "
        "your stale base — on 2026-10-08 that reverted 1063 lines of a peer's work on main (#0281). A `pre-commit` "
        "guard now refuses those commits; if you hit it, you are finished and your worktree is gone — say so to your "
        "lead rather than retrying with --no-verify.{}{}",
        b, handback::hand_back(handback::LeadOnDone::in_text(b), ceiling), oracle_charge(oracle, false));
    return k;
}

Kickoff standalone_brief(std::string_view folder, std::string_view lead, std::string_view brief,
                         const std::optional<std::string>& oracle, const Ceiling& ceiling) {
    const std::string b(trim(brief));
    Kickoff k;
    k.opening = fmt::format("You are a crew STANDALONE child working directly in folder `{}` (no git worktree, no "
                            "feature branch), reporting to lead `{}`.",
                            folder, lead);
    k.charge = fmt::format(
        "Feature brief:\n{}\n\nWork in this folder. Commit there yourself if it is a git repo. Report milestones "
        "with `tarn feature report`. There is no branch to merge, so your lead just detaches & closes you.{}{}",
        b, handback::hand_back(handback::LeadOnDone::in_text(b), ceiling), oracle_charge(oracle, true));
    return k;
}

std::string Kickoff::file_text() const { return opening.empty() ? charge : opening + "\n\n" + charge; }

Delivered Kickoff::deliver(const fs::path& folder, const stophook::Armed& arming) const {
    Delivered d;
    d.notes = arming.notes;
    const std::string text = file_text();
    const fs::path brief = crew_dir(folder) / "brief.md";
    auto written = [&]() -> Result<void> {
        if (folder.empty()) return failf("no child directory to write the brief into");
        std::error_code ec;
        fs::create_directories(crew_dir(folder), ec);
        if (ec) return failf("{}", ec.message());
        if (auto w = plat::write_private_file_atomic(crew_dir(folder) / ".gitignore", "*\n"); !w) return w;
        return plat::write_private_file_atomic(brief, text);
    }();
    if (!written) {
        d.message = text;
        d.notes.push_back(fmt::format("could not write the brief to {} ({}) - this child was sent its whole {} byte "
                                      "brief INLINE instead, as before #1138, and has no file to re-read after a "
                                      "compaction.",
                                      brief.string(), written.error().message, text.size()));
        return d;
    }
    if (!opening.empty()) d.message = opening + "\n\n";
    d.message += fmt::format(fmt::runtime(kBriefPointer), brief.string());
    if (arming.installed) d.message += kStopSentence;
    d.brief_path = brief;
    return d;
}

}  // namespace childmode
}  // namespace tarn::crew
