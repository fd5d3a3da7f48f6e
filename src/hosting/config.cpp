/*
 * Reads, checks and rewrites the host configuration file, and decides from it who may create
 * machines on this computer. Text passes through a strict JSON parse, then a field view, then
 * typed field readers, and the first fault stops it with a message naming the field. The file
 * status travels beside the settings, because defaults stand in for a missing or unreadable file
 * and the two must stay distinguishable. An update takes the lock, reads, changes and replaces the
 * file in that order, and refuses to replace what it could not read. Admission and the status
 * lines work on the loaded record alone.
 */
#include "hosting/config.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "foundation/store/write.hpp"
#include "platform/files.hpp"

namespace tarn::hosting {

namespace fs = std::filesystem;

namespace {

// Thrown from inside the parser's callback to stop at the first fault; caught in host_json_parse.
struct StrictStop {
    std::string why;
};

std::string json_kind(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a value";
    }
}

// A text from the file quoted in a message: escaped for a terminal and cut short.
std::string shown_quoted(std::string_view text) { return "\"" + terminal_safe(utf8_clip(text, 80)) + "\""; }

// Joins the words with commas and puts " or " before the last. The three provider words give
// "os-user", "external" or "container", each in quotes.
std::string expected_words(std::span<const std::string_view> words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += i + 1 == words.size() ? " or " : ", ";
        out += fmt::format("\"{}\"", words[i]);
    }
    return out;
}

// Position is meaning here: `parse_host_provider` casts the index to HostProvider and
// `host_provider_word` indexes with the enum value. Reordering this list without the enum would
// silently change what stored files mean.
constexpr std::array<std::string_view, 3> kProviderWords = {"os-user", "external", "container"};
// The index is cast to `mesh::EgressPolicy`, so this order must follow that enum. Writing goes
// through `mesh::egress_policy_word`, whose words have to match these for a saved file to load
// again.
constexpr std::array<std::string_view, 3> kEgressWords = {"open", "gated", "local-only"};
// The order counts too, since a configuration given as an array is matched to these names by
// position. Add new members at the end, or existing arrays shift their meaning.
constexpr std::array<std::string_view, 8> kConfigMembers = {
    "enabled", "provider", "org", "mappings", "label", "idleTimeoutSec", "egress", "containers"};

Result<size_t> word_index(std::string_view word, std::span<const std::string_view> words) {
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == word) return i;
    return failf("unknown value {}, expected {}", shown_quoted(word), expected_words(words));
}

// Absent members keep their defaults, while a present member of the wrong type fails the whole
// configuration. JSON null passes for `org` and `label` only, where it means unset; elsewhere it
// is a type error.
Result<HostConfig> config_from(const Json& doc) {
    auto f = HostFields::of(doc, kConfigMembers);
    if (!f) return fail(f.error());
    HostConfig c;
    auto enabled = host_field_bool(*f, "enabled");
    if (!enabled) return fail(enabled.error());
    c.enabled = enabled->value_or(false);
    auto provider = host_field_text(*f, "provider");
    if (!provider) return fail(provider.error());
    // Two layers are unwrapped in this function: the Result says whether the field was well typed,
    // the optional inside says whether it was there.
    if (*provider) {
        auto p = parse_host_provider(**provider);
        if (!p) return fail(p.error().context("provider"));
        c.provider = *p;
    }
    auto org = host_field_optional_text(*f, "org");
    if (!org) return fail(org.error());
    c.org = std::move(*org);
    if (const Json* m = f->at("mappings")) {
        if (!m->is_object()) return failf("mappings: expected an object, found {}", json_kind(*m));
        for (const auto& [user, account] : m->items()) {
            if (!account.is_string())
                return failf("mappings.{}: expected a string, found {}", shown_quoted(user), json_kind(account));
            c.mappings[user] = account.get<std::string>();
        }
    }
    auto label = host_field_optional_text(*f, "label");
    if (!label) return fail(label.error());
    c.label = std::move(*label);
    auto idle = host_field_u64(*f, "idleTimeoutSec");
    if (!idle) return fail(idle.error());
    c.idle_timeout_sec = idle->value_or(0);
    auto egress = host_field_text(*f, "egress");
    if (!egress) return fail(egress.error());
    if (*egress) {
        auto e = parse_host_egress(**egress);
        if (!e) return fail(e.error().context("egress"));
        c.egress = *e;
    }
    auto containers = host_field_bool(*f, "containers");
    if (!containers) return fail(containers.error());
    c.containers = containers->value_or(false);
    return c;
}

std::string unreadable_message(const fs::path& path, std::string_view error) {
    return fmt::format("{}: {}", path.string(), error);
}

}  // namespace

// ---- Strict reading ---------------------------------------------------------------------------

Result<Json> host_json_parse(std::string_view text) {
    // A stack with one set per open object, so a repeated key counts only within the same object:
    // {"a":{"a":1}} is accepted and {"a":1,"a":2} is refused. Arrays push nothing; objects inside
    // them push their own set.
    std::vector<std::set<std::string>> keys;  // the keys seen in each open object
    auto watch = [&](int depth, Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // The tree is walked recursively later (copies, comparisons): refuse it before it is built.
            if (size_t(depth) >= kJsonDepthLimit)
                throw StrictStop{fmt::format("JSON nested deeper than {} levels", kJsonDepthLimit)};
            // Pushed at the start and popped at `object_end`, so `keys.back()` is the innermost
            // open object whenever a key event arrives.
            if (ev == Json::parse_event_t::object_start) keys.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!keys.empty()) keys.pop_back();
            break;
        case Json::parse_event_t::key:
            // `insert` reports false in `second` when the key was already there. Without this
            // check the parser would accept the text and keep just one of the values.
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
                throw StrictStop{fmt::format("duplicate field {}", shown_quoted(parsed.get<std::string>()))};
            break;
        default: break;
        }
        // Returning true keeps the value; false would make the parser drop it from the result
        // without an error, which is why faults are thrown instead.
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), watch);
    } catch (const StrictStop& stop) {
        // StrictStop is not derived from the library's exception type, so it needs its own handler
        // to become an ordinary error.
        return fail(stop.why);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

// The view stores pointers into `value`, which must outlive it and stay unmodified. Object members
// outside `names` are passed over without an error.
Result<HostFields> HostFields::of(const Json& value, std::span<const std::string_view> names) {
    HostFields f;
    if (value.is_object()) {
        for (auto name : names)
            if (auto it = value.find(name); it != value.end()) f.found_.emplace_back(name, &*it);
        return f;
    }
    if (value.is_array()) {
        if (value.size() > names.size())
            return failf("expected at most {} values in the array form, found {}", names.size(), value.size());
        // Values are matched by position, so with the configuration's names [true, "external"]
        // sets `enabled` and `provider`. A shorter array leaves the remaining names absent; the
        // size check above keeps `names[i]` in range.
        for (size_t i = 0; i < value.size(); ++i) f.found_.emplace_back(names[i], &value[i]);
        return f;
    }
    return failf("expected an object or an array, found {}", json_kind(value));
}

const Json* HostFields::at(std::string_view name) const {
    for (const auto& [n, v] : found_)
        if (n == name) return v;
    return nullptr;
}

// An absent field is a success holding an empty optional, so the caller chooses the default; a
// wrong type, null included, is an error. The other typed readers follow the same pattern.
Result<std::optional<bool>> host_field_bool(const HostFields& f, std::string_view name) {
    const Json* v = f.at(name);
    if (!v) return std::optional<bool>();
    if (!v->is_boolean()) return failf("{}: expected a boolean, found {}", name, json_kind(*v));
    return std::optional<bool>(v->get<bool>());
}

Result<std::optional<uint64_t>> host_field_u64(const HostFields& f, std::string_view name) {
    const Json* v = f.at(name);
    if (!v) return std::optional<uint64_t>();
    // A fraction, a negative number or one past 64 bits does not convert.
    if (v->is_number_unsigned()) return std::optional<uint64_t>(v->get<uint64_t>());
    // Covers a value stored as signed, as happens when the Json was built in code from an int. The
    // sign is tested before the cast, since -1 would otherwise become a huge number.
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return std::optional<uint64_t>(uint64_t(v->get<int64_t>()));
    // A number is shown by value, such as -5 or 1.5, because "found a number" would not explain
    // the refusal.
    if (v->is_number()) return failf("{}: expected a non-negative integer, found {}", name, v->dump());
    return failf("{}: expected a non-negative integer, found {}", name, json_kind(*v));
}

Result<std::optional<std::string>> host_field_text(const HostFields& f, std::string_view name) {
    const Json* v = f.at(name);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return failf("{}: expected a string, found {}", name, json_kind(*v));
    return std::optional<std::string>(v->get<std::string>());
}

// Treats an explicit null like an absent field, then leaves the remaining cases to
// `host_field_text`.
Result<std::optional<std::string>> host_field_optional_text(const HostFields& f, std::string_view name) {
    const Json* v = f.at(name);
    if (v && v->is_null()) return std::optional<std::string>();
    return host_field_text(f, name);
}

// Only presence is checked: a field holding null is returned, and its type is left to the caller.
// The pointer lives as long as the Json behind `f`.
Result<const Json*> host_field_required(const HostFields& f, std::string_view name) {
    const Json* v = f.at(name);
    if (!v) return failf("missing field `{}`", name);
    return v;
}

// The read has three outcomes: an error is Unreadable, success with an empty optional is Missing,
// and success with text is Loaded. `status` is set on each path, and text is returned for Loaded
// alone, even when the file is empty.
std::optional<std::string> host_file_read(const fs::path& path, HostFileStatus& status) {
    auto read = plat::read_untrusted_file(path, kHostFileMaxBytes);
    if (read && *read) {
        status = {HostFileStatus::Kind::Loaded, {}, {}};
        return std::move(**read);
    }
    if (read) {
        status = {HostFileStatus::Kind::Missing, {}, {}};
        return std::nullopt;
    }
    // The reader's message starts with the path; the status keeps the reason alone as well.
    std::string_view why = read.error().message;
    // Takes the path off so that `unreadable_message` doesn't print it twice. With path
    // /s/config.json, "/s/config.json: too large" becomes "too large". A message that doesn't
    // start with the path is kept whole.
    if (why.starts_with(path.string())) {
        why.remove_prefix(path.string().size());
        if (why.starts_with(':')) why.remove_prefix(1);
        why = trim(why);
    }
    // `why` is a view into the error held by `read`, so it is copied before that local goes away.
    status = {HostFileStatus::Kind::Unreadable, unreadable_message(path, why), std::string(why)};
    return std::nullopt;
}

std::string host_file_overwrite_refusal(const fs::path& path, const HostFileStatus& status) {
    return fmt::format("{} could not be read ({}) — refusing to overwrite it; fix or move the file first",
                       path.string(), status.error);
}

Result<void> host_file_replace(const fs::path& path, std::string_view bytes) {
    // The parent is created first, since on a computer that has never been configured the
    // directory may not exist yet.
    if (auto made = plat::create_missing_dirs(path.parent_path()); !made) return fail(made.error());
    return plat::write_private_file_atomic(path, bytes);
}

// ---- The configuration record -----------------------------------------------------------------

std::string_view host_provider_word(HostProvider provider) { return kProviderWords[size_t(provider)]; }

Result<HostProvider> parse_host_provider(std::string_view word) {
    auto i = word_index(word, kProviderWords);
    if (!i) return fail(i.error());
    return HostProvider(*i);
}

Result<mesh::EgressPolicy> parse_host_egress(std::string_view word) {
    auto i = word_index(word, kEgressWords);
    if (!i) return fail(i.error());
    return mesh::EgressPolicy(*i);
}

fs::path host_dir(const fs::path& state_dir) { return state_dir / "host"; }
fs::path host_config_path(const fs::path& state_dir) { return host_dir(state_dir) / "config.json"; }

Result<HostConfig> parse_host_config(std::string_view text) {
    auto doc = host_json_parse(text);
    if (!doc) return fail(doc.error());
    return config_from(*doc);
}

// The inverse of `config_from`: each name written here must be in `kConfigMembers`, or it is lost
// on the next load. `org` and `label` are left out when unset, while the other members are written
// even at their defaults.
Json host_config_to_json(const HostConfig& c) {
    Json j = Json::object();
    j["enabled"] = c.enabled;
    j["provider"] = host_provider_word(c.provider);
    if (c.org) j["org"] = *c.org;
    Json mappings = Json::object();
    for (const auto& [user, account] : c.mappings) mappings[user] = account;
    j["mappings"] = std::move(mappings);
    if (c.label) j["label"] = *c.label;
    j["idleTimeoutSec"] = c.idle_timeout_sec;
    j["egress"] = mesh::egress_policy_word(c.egress);
    j["containers"] = c.containers;
    return j;
}

// Settings always come back, and `status` tells whether they were read or are defaults.
HostConfigRecord host_config_record(const fs::path& state_dir) {
    const fs::path path = host_config_path(state_dir);
    HostConfigRecord r;
    auto text = host_file_read(path, r.status);
    if (!text) return r;
    auto parsed = parse_host_config(*text);
    if (!parsed) {
        // Text that was read but doesn't parse changes the status from Loaded to Unreadable.
        // `host_config_update` depends on this to avoid replacing a damaged file with defaults.
        r.status = {HostFileStatus::Kind::Unreadable, unreadable_message(path, parsed.error().message),
                    parsed.error().message};
        return r;
    }
    r.config = std::move(*parsed);
    return r;
}

// Drops the status, so a caller can't tell defaults from stored settings; use `host_config_record`
// where that matters.
HostConfig load_host_config(const fs::path& state_dir) { return host_config_record(state_dir).config; }

Result<void> host_config_update(const fs::path& state_dir, const HostConfigChange& change) {
    const fs::path path = host_config_path(state_dir);
    // Taken before the read, so that the read, the change and the replacement form one step among
    // callers that use this lock. Reading first could let one update overwrite another.
    auto lock = store_write_lock(path);
    if (!lock) return fail(lock.error());
    HostConfigRecord r = host_config_record(state_dir);
    // A missing file is fine and the change starts from defaults. An unreadable one stops here,
    // because `r.config` then holds defaults and writing it would erase the stored settings.
    if (r.status.kind == HostFileStatus::Kind::Unreadable) return fail(host_file_overwrite_refusal(path, r.status));
    // A change that fails leaves the file untouched, even if it had already altered part of
    // `r.config`.
    if (auto changed = change(r.config); !changed) return fail(changed.error());
    return host_file_replace(path, json_pretty(host_config_to_json(r.config)) + "\n");
}

// Replaces the settings as a whole but still goes through the update, so an unreadable file is
// refused here as well.
Result<void> host_config_json(const fs::path& state_dir, const HostConfig& config) {
    return host_config_update(state_dir, [&](HostConfig& c) -> Result<void> {
        c = config;
        return {};
    });
}

// ---- Sharing and admission --------------------------------------------------------------------

std::optional<std::string> normalize_org_slug(std::string_view text) {
    // Brings spellings of one slug to a common form: " @Acme " and "@@acme" both give "acme",
    // while "@" alone gives nothing. Only ASCII letters are lowered.
    std::string_view s = trim_unicode(text);
    while (s.starts_with('@')) s.remove_prefix(1);
    s = trim_unicode(s);
    if (s.empty()) return std::nullopt;
    return to_lower_ascii(s);
}

// An `org` that is blank or only "@" counts as no organization, so the computer is then treated as
// unshared.
std::optional<std::string> host_org(const HostConfig& config) {
    if (!config.org) return std::nullopt;
    return normalize_org_slug(*config.org);
}

bool host_is_unshared(const HostConfig& config) { return !host_org(config); }

// Nothing means admitted; a text is the refusal to show the caller. The checks run from the host's
// own settings to the caller's identity and then to membership, so the first obstacle is the one
// reported. Account mappings play no part.
std::optional<std::string> enrollment_admission(const HostConfig& config, const std::optional<std::string>& caller,
                                                const std::optional<std::vector<std::string>>& attested_orgs,
                                                const std::optional<std::string>& owner) {
    if (!config.enabled) return "this computer is not offering hosting (`tarn provider enable` to turn it on)";
    if (config.provider == HostProvider::External)
        return "this computer advertises hosting but does not provision it — an external provisioner answers "
               "enrollment here";
    // A missing caller, a blank one and the literal "anonymous" are refused alike, before any
    // comparison with the owner or the organization.
    const std::string_view who = caller ? trim_unicode(*caller) : std::string_view();
    if (who.empty() || who == "anonymous") return "enrollment requires an authenticated mesh identity";
    const auto org = host_org(config);
    if (!org) {
        const std::string_view own = owner ? trim_unicode(*owner) : std::string_view();
        // The blank test keeps an unknown owner from matching. Names are compared exactly after
        // trimming, case included. Ownership counts only in this unshared branch; once an
        // organization is set, the owner needs an attested membership too.
        if (!own.empty() && own == who) return std::nullopt;
        return "this computer is not shared with an organization, so only its owner may create machines here — "
               "share it with `tarn provider org <slug>`";
    }
    // An absent list means membership is unknown, while an empty one means none was attested. They
    // get different messages because the caller has to act differently.
    if (!attested_orgs)
        return fmt::format(
            "not authorized to enroll on this host — it is shared with the {0} organization, and this call carried "
            "NO ORG ATTESTATION, so we could not establish whether you are a member. This is not a statement that "
            "you are not one. Reconnect (`tarn login`), and if it persists the server that routed this call is not "
            "sending org membership — ask whoever runs it, not the {0} administrator.",
            *org);
    // Both sides are normalized, so "@Acme" matches a configured "acme". A blank slug normalizes
    // to nothing and can't match, since `org` holds a value here.
    for (const auto& slug : *attested_orgs)
        if (normalize_org_slug(slug) == org) return std::nullopt;
    return fmt::format(
        "not authorized to enroll on this host — it is shared with the {} organization, and you are not an attested "
        "member",
        *org);
}

// Nothing to say when the settings were loaded. The other two cases warn that defaults are shown,
// and keep "never configured" apart from "configured but unreadable".
std::optional<std::string> config_status_line(const HostFileStatus& status) {
    switch (status.kind) {
    case HostFileStatus::Kind::Loaded: return std::nullopt;
    case HostFileStatus::Kind::Missing:
        return "No host configuration on this computer — the settings below are defaults, not choices anyone made "
               "here.";
    case HostFileStatus::Kind::Unreadable:
        return fmt::format(
            "Host configuration could not be read ({}) — the settings below are defaults and do NOT reflect what is "
            "on disk. Do not reconfigure until this is resolved; the stored settings are still there.",
            status.message);
    }
    // Reached only by a value outside the enumeration, since each named kind returns above.
    return std::nullopt;
}

// Goes through `host_org` like admission does, so the line shows the normalized slug and agrees
// with what enrollment will enforce.
std::string sharing_line(const HostConfig& config) {
    if (auto org = host_org(config))
        return fmt::format("shared with the {} organization ({} account mapping(s))", *org, config.mappings.size());
    return "not shared with any organization — only the owner may create machines here";
}

}  // namespace tarn::hosting
