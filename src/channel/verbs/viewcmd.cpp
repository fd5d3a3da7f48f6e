/*
 * Works in three stages: the flags are read and checked, what they ask for is applied to the
 * channel store, and the resulting state is reported. A custom page lives in two places: its HTML
 * is a file in the store directory, while the record's `view` object holds the file name, the
 * chrome and the default flag. Record edits go through chan_update, and the record it returns
 * replaces the one resolved at the start, so the report describes what was saved. Without a flag
 * that asks for a change, the store is only read.
 */
#include "channel/verbs/viewcmd.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "channel/verbs/create.hpp"
#include "channel/record.hpp"
#include "channel/store.hpp"
#include "platform/files.hpp"

namespace tarn::channel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Anything but the exact word `immersive` reads as `banded`, be it a missing `view`, a missing
// `chrome` or an unknown word, so the report has one of two values to deal with.
std::string chrome_of(const Json& r) {
    const Json* v = json_obj(r, "view");
    const std::string c = v ? json_str(*v, "chrome").value_or("") : std::string();
    return c == "immersive" ? c : std::string("banded");
}

// Comparing the optional with true makes an absent flag count as not default.
bool default_of(const Json& r) {
    const Json* v = json_obj(r, "view");
    return v && json_bool(*v, "default") == true;
}

// The chrome the flags ask for; none leaves it.
Result<std::optional<std::string>> chrome_flag(const FlagMap& flags) {
    const bool immersive = args_has_flag(flags, "immersive"), banded = args_has_flag(flags, "banded");
    if (auto c = args_value_of(flags, "chrome")) {
        const std::string value(trim(*c));
        // A value given to `--chrome` wins over the bare switches: `--chrome banded --immersive`
        // gives banded. A blank value falls back to the switches and is refused only when neither
        // is there.
        if (!value.empty()) {
            if (value != "banded" && value != "immersive")
                return failf("--chrome must be banded or immersive (got {}). ONE axis, deliberately: two independent "
                             "switches would make three of the four corners meaningless.",
                             value);
            return std::optional<std::string>(value);
        }
        if (immersive) return std::optional<std::string>("immersive");
        if (banded) return std::optional<std::string>("banded");
        return fail("--chrome needs a value: banded|immersive");
    }
    if (args_has_flag(flags, "chrome")) {
        if (immersive) return std::optional<std::string>("immersive");
        if (banded) return std::optional<std::string>("banded");
        return fail("--chrome needs a value: banded|immersive");
    }
    if (immersive) return std::optional<std::string>("immersive");
    if (banded) return std::optional<std::string>("banded");
    // An empty optional inside a successful result means that no chrome was asked for, which the
    // caller must tell apart from a refusal.
    return std::optional<std::string>();
}

// A `view` that is missing or not an object is replaced by an empty one, so assigning a key to the
// result cannot hit a wrong JSON type. An existing object keeps its other keys. The reference
// points into `r` and must not outlive it.
Json& view_member(Json& r) {
    auto it = r.find("view");
    if (it == r.end() || !it->is_object()) r["view"] = Json::object();
    return r["view"];
}

}  // namespace

std::string chancli_view_file_name(std::string_view id) { return std::string(id) + ".view.html"; }

std::string chancli_view_source_text(const ViewState& s) {
    const std::string name = s.artifact.value_or("");
    switch (s.source) {
    case ViewState::Source::own:
        return fmt::format("a custom view written over the default ({})", name);
    case ViewState::Source::missing:
        return fmt::format("⚠ {} is NAMED but MISSING — serving the shipped default in its place. Either restore the "
                           "file or run `tarn channel view <id> --restore-default`",
                           name);
    case ViewState::Source::asked:
        return fmt::format("the shipped default, because this viewer asked for it — this channel's own view ({}) was "
                           "not rendered",
                           name);
    case ViewState::Source::shipped:
        break;
    }
    return "the shipped default view — every channel starts here, and an agent may improve on it";
}

asio::awaitable<Result<void>> chancli_view(ChannelContext context, ParsedArgs args) {
    std::optional<std::string_view> word;
    if (args.positionals.size() > 1) word = args.positionals[1];
    auto found = chancli_resolve_channel(context.folder, word);
    if (!found) co_return std::unexpected(found.error());
    const FlagMap& flags = args.flags;
    const bool restore = args_has_flag(flags, "restore-default");
    std::optional<std::string> artifact;
    // A blank path counts as not given, so it neither starts a change nor conflicts with
    // `--restore-default`. Only the test trims; the path itself is used as typed.
    if (auto a = args_value_of(flags, "artifact"); a && !trim(*a).empty()) artifact = *a;
    if (restore && artifact)
        co_return fail("--artifact and --restore-default both say which HTML this channel serves, and they disagree. "
                       "Pick one.");
    auto chrome = chrome_flag(flags);
    if (!chrome) co_return std::unexpected(chrome.error());
    const bool on = args_has_flag(flags, "default"), off = args_has_flag(flags, "no-default");
    if (on && off) co_return fail("--default and --no-default contradict each other");
    // Three states: unset leaves the stored flag alone, true and false are both written. The test
    // for a change asks whether the optional is filled, so `--no-default` counts as a change even
    // though its value is false.
    std::optional<bool> make_default;
    if (on) make_default = true;
    if (off) make_default = false;

    const ChannelStore store = chancli_store(context);
    const std::string id = json_str(*found, "id").value_or("");
    const std::string file_name = chancli_view_file_name(id);
    ChannelRecord record = *found;
    std::string out;
    if (*chrome || make_default || restore || artifact) {
        if (!record.is_object()) co_return fail("channel is not an object");
        std::optional<std::string> content;
        if (artifact) {
            // The read has three outcomes: an error, an empty optional for a file that does not
            // exist, and the text. All are settled before the first write, so a bad path leaves
            // the store as it was.
            auto text = plat::read_private_file(*artifact);
            if (!text) co_return failf("could not read {}: {}", *artifact, text.error().message);
            if (!*text) co_return failf("could not read {}: no such file", *artifact);
            if (trim(**text).empty()) co_return failf("{} is empty — that is not a view", *artifact);
            content = std::move(**text);
        }
        // The page is stored before the record names it; in the reverse order the record could
        // point at a file that is not there yet, which chan_view_state reports as missing. The
        // name depends only on the id, so a second page replaces the first.
        if (content)
            if (auto w = plat::write_private_file_atomic(store.dir / file_name, *content); !w)
                co_return failf("could not store the view: {}", w.error().message);
        if (on) {
            // At most one channel of the store should be the default, so the others give up the
            // flag first. With A as the default, `view B --default` sets A to false and then B to
            // true. Channels that are not the default are skipped and not rewritten.
            for (const ChannelRecord& other : chan_list_records(store.dir)) {
                const std::string other_id = json_str(other, "id").value_or("");
                if (other_id.empty() || other_id == id || !default_of(other)) continue;
                auto cleared = chan_update(store, other_id, [](ChannelRecord& r) -> Result<bool> {
                    view_member(r)["default"] = false;
                    return true;
                });
                if (!cleared) co_return std::unexpected(cleared.error());
                out += fmt::format("  (cleared the default view on {} — a session lands on one view)\n", other_id);
            }
        }
        if (restore) {
            std::error_code ec;
            const fs::path path = store.dir / file_name;
            // remove returns false both when the file was absent and when it failed; `ec` tells
            // them apart. Absence is not reported, and a failure is only a warning because the
            // update below takes the name out of the record.
            if (fs::remove(path, ec)) out += fmt::format("  removed {}\n", path.string());
            else if (ec && ec != std::errc::no_such_file_or_directory)
                out += fmt::format("  ⚠ could not remove {}: {} (it is no longer served)\n", path.string(), ec.message());
        }
        // The edit applies to the record chan_update hands in, not to the copy resolved earlier,
        // and touches only the keys that were asked for. `restore` and `content` cannot both be
        // set here, since that pair was refused above.
        auto saved = chan_update(store, id, [&](ChannelRecord& r) -> Result<bool> {
            Json& view = view_member(r);
            if (*chrome) view["chrome"] = **chrome;
            if (make_default) view["default"] = *make_default;
            if (restore) view.erase("artifact");
            if (content) view["artifact"] = file_name;
            return true;
        });
        if (!saved) co_return std::unexpected(saved.error());
        if (!*saved) co_return failf("channel {} is no longer in {}", id, store.dir.string());
        record = std::move(**saved);
    }

    // The page is looked up again after the change, so the source and the byte count are those of
    // the page now in place.
    const ViewState state = chan_view_state(store.dir, record);
    const std::string c = chrome_of(record);
    const bool d = default_of(record);
    const bool attention = state.source == ViewState::Source::missing;
    if (args_has_flag(flags, "json")) {
        Json j = Json::object();
        j["id"] = id;
        j["chrome"] = c;
        j["default"] = d;
        j["artifact"] = state.artifact ? Json(*state.artifact) : Json(nullptr);
        j["source"] = chancli_view_source_text(state);
        j["needs_attention"] = attention;
        j["bytes"] = state.body.size();
        out += j.dump() + "\n";
    } else {
        out += fmt::format("{}  view\n", id);
        out += fmt::format("  chrome    {}  — {}\n", c,
                           c == "immersive"
                               ? "the transcript and nothing else: no band naming this channel, and no composer"
                               : "the band names this channel and says what the guardian judges");
        out += fmt::format("  default   {}  — {}\n", d ? "true" : "false",
                           d ? "opens INSTEAD of the raw agent view for this session"
                             : "the raw agent view still opens; this view is reachable from the channels menu");
        out += fmt::format("  html      {} ({} bytes)\n", chancli_view_source_text(state), state.body.size());
        if (attention) out += "  ⚠ this channel is not showing what its configuration says it shows\n";
    }
    co_return plat::write_standard_output(out);
}

}  // namespace tarn::channel
