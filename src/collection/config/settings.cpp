/*
 * Shows or replaces a collection's guidelines and post schema, and summarises its activity. A
 * replacement passes through `config_member_write`, which reads the record, changes one config
 * member and posts the config back; displaying uses the tolerant read, which gives an empty config
 * on failure. Status joins two replies, the config and one listing page, into a
 * `CollectionStatus`, which is then rendered either as JSON or as text. Totals come from the
 * service's counts, whereas comments and authors are tallied from the rows of that page, so the
 * two can cover different numbers of creations.
 */
#include "collection/config/settings.hpp"

#include <map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "collection/artifact/command.hpp"
#include "collection/config/make.hpp"
#include "collection/service.hpp"
#include "collection/views.hpp"
#include "platform/files.hpp"

namespace tarn::collection {

namespace {

constexpr std::string_view kGuidelinesUsage =
    "usage: tarn collection guidelines <slug> [--file ./guidelines.md | \"text\"]";
constexpr std::string_view kSchemaUsage = "usage: tarn collection schema <slug> [--file ./schema.json]";
constexpr std::string_view kStatusUsage = "usage: tarn collection status <slug> [--json]";

// Guidelines and schemas are documents a person writes; anything past this is not one.
constexpr size_t kSettingsFileMax = 4 * 1024 * 1024;

Result<std::string> read_settings_file(const std::string& path) {
    // The reply has two layers: a failed Result means the read went wrong, and an empty optional
    // inside a good Result means there is no such file. Both become errors that name the path,
    // since a missing file must not be taken for empty guidelines.
    auto bytes = plat::read_untrusted_file(path, kSettingsFileMax);
    if (!bytes) return fail(fmt::format("read {}: {}", path, bytes.error().message));
    if (!*bytes) return fail(fmt::format("read {}: no such file", path));
    return std::move(**bytes);
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. For "é",
// stored as C3 A9, C3 masks to C0 and is counted, A9 masks to 80 and is not, giving 1. An "e"
// followed by a separate combining accent counts as 2.
size_t utf8_chars(std::string_view text) {
    return std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// Guidelines made of blanks count as not set. The guidelines verb and the status view both ask
// here, so they agree on what "set" means.
bool has_text(const Json& config, std::string_view key) {
    auto text = json_str(config, key);
    return text && !trim(*text).empty();
}

// Reads the stored record, sets one member of its config and writes the config back.
asio::awaitable<Result<void>> config_member_write(const CollectionTarget& target, std::string key, Json value) {
    // The strict read is essential: with the tolerant one, a failed read would give an empty
    // config, and the write below would send back this one member alone.
    auto record = co_await collection_reread(target.ctx, target.id);
    if (!record) co_return fail(std::move(record.error()));
    Json config = object_member(*record, "config");
    // Replaces the member whole or adds it if missing; nothing inside an old value is merged with
    // the new one.
    config[key] = std::move(value);
    auto written = co_await collection_config_write(target.ctx, target.id, std::move(config));
    if (!written) co_return fail(std::move(written.error()));
    co_return Result<void>{};
}

}  // namespace

// Works on replies already fetched and makes no request. A count missing from the reply stays an
// empty optional, so it can be told apart from a real zero later.
CollectionStatus collection_status_of(const Json& listing, const Json& config) {
    CollectionStatus s;
    const Json& counts = object_member(listing, "counts");
    s.published = json_u64(counts, "published");
    s.submitted = json_u64(counts, "submitted");
    s.withdrawn = json_u64(counts, "withdrawn");
    // The map merges rows by author and keeps the names sorted, which gives `authors` its
    // documented order. Rows by bo, ana and ana become ana 2, bo 1.
    std::map<std::string, uint64_t> authors;
    if (const Json* items = json_arr(listing, "items")) {
        s.sampled_over = items->size();
        for (const Json& row : *items) {
            s.comments += json_u64(row, "comment_count").value_or(0);
            // Rows without a `created_by` share the "?" entry, so together they add one to the
            // number of authors.
            ++authors[json_str(row, "created_by").value_or("?")];
        }
    }
    s.authors.assign(authors.begin(), authors.end());
    s.has_guidelines = has_text(config, "guidelines");
    // Presence of the key decides; the schema's content is not looked at.
    s.has_schema = config.contains("collection_schema");
    return s;
}

// Gives the author total as a number, without the names the text view lists. `is_sample` tells a
// reader of the JSON that comments and authors cover only part of the collection, as the suffix
// does in the text.
Json status_json(std::string_view address, const CollectionStatus& s) {
    Json out = Json::object();
    out["collection"] = address;
    out["published"] = json_or_null(s.published);
    out["submitted"] = json_or_null(s.submitted);
    out["withdrawn"] = json_or_null(s.withdrawn);
    out["comments"] = s.comments;
    out["authors"] = s.authors.size();
    out["sampled_over"] = s.sampled_over;
    out["is_sample"] = s.is_sample();
    out["has_guidelines"] = s.has_guidelines;
    out["has_schema"] = s.has_schema;
    return out;
}

std::string status_view(std::string_view address, std::string_view subject, const CollectionStatus& s) {
    std::string out = fmt::format("{}\n  published   {}\n", address, count_or_unknown(s.published));
    // Pending and withdrawn lines appear only for a count above zero; an unknown count is treated
    // like zero here, while `published` is printed in either case.
    if (s.submitted.value_or(0) != 0)
        out += fmt::format("  AWAITING REVIEW  {}   → tarn collection review <creationId> --approve|--reject\n",
                           *s.submitted);
    if (s.withdrawn.value_or(0) != 0) out += fmt::format("  withdrawn   {}\n", *s.withdrawn);
    // The suffix marks tallies taken from part of the collection. With 250 published, 3 submitted
    // and 2 withdrawn, the total is 255; a page of 200 rows is smaller, so the lines end in "(in
    // the latest 200)". With 40 in total and 40 rows there is no suffix.
    const std::string suffix =
        s.sampled_over >= s.total() ? "" : fmt::format(" (in the latest {})", s.sampled_over);
    out += fmt::format("  comments    {}{}\n", s.comments, suffix);
    out += fmt::format("  authors     {}{}\n", s.authors.size(), suffix);
    // Lists at most eight authors, the first by name rather than the busiest. With 11 authors the
    // line above still says 11. Names are escaped here because, unlike `address` and `subject`,
    // they come straight from the listing.
    for (size_t i = 0; i < s.authors.size() && i < 8; ++i)
        out += fmt::format("      {:<44} {}\n", terminal_safe(s.authors[i].first), s.authors[i].second);
    out += fmt::format("\n  guidelines  {}\n",
                       s.has_guidelines ? "set" : "MISSING — tarn collection guidelines <slug> --file ./x.md");
    out += fmt::format("  schema      {}\n", s.has_schema ? "set" : "none — every post is accepted");
    out += fmt::format("  visibility  see: tarn collection visibility {}\n", subject);
    return out;
}

// One verb both reads and writes: a file or a text argument replaces the guidelines, and neither
// means show them. --file wins over the text when both are given, and an empty --file value is
// ignored.
asio::awaitable<Result<void>> collection_guidelines(const ParsedWords& args) {
    auto target = co_await collection_target(args, std::string(kGuidelinesUsage));
    if (!target) co_return fail(std::move(target.error()));
    const std::string address = terminal_safe(collection_ref(target->subject));

    std::optional<std::string> text;
    if (auto path = args_value_of(args.flags, "file"); path && !path->empty()) {
        auto read = read_settings_file(*path);
        if (!read) co_return fail(std::move(read.error()));
        text = std::move(*read);
    } else if (args.positionals.size() > 2) {
        // An empty third word still counts as a text, so `guidelines <slug> ""` stores an empty
        // string, which `has_text` afterwards reports as no guidelines.
        text = args.positionals[2];
    }

    if (!text) {
        const Json config = co_await collection_config_or_empty(target->ctx, target->id);
        if (has_text(config, "guidelines"))
            co_return print_result(terminal_safe(trim_end(*json_str(config, "guidelines"))) + "\n");
        co_return print_result(fmt::format("{} has no guidelines yet — set them with: tarn collection guidelines {} "
                                           "--file ./guidelines.md\n",
                                           address, terminal_safe(target->subject)));
    }
    // Counted before the write because the text is moved into it.
    const size_t chars = utf8_chars(*text);
    if (auto written = co_await config_member_write(*target, "guidelines", std::move(*text)); !written)
        co_return written;
    co_return print_result(fmt::format("{}: guidelines updated ({} chars)\n", address, chars));
}

asio::awaitable<Result<void>> collection_schema_cmd(const ParsedWords& args) {
    auto target = co_await collection_target(args, std::string(kSchemaUsage));
    if (!target) co_return fail(std::move(target.error()));
    const std::string address = terminal_safe(collection_ref(target->subject));

    auto path = args_value_of(args.flags, "file");
    if (!path || path->empty()) {
        const Json config = co_await collection_config_or_empty(target->ctx, target->id);
        if (auto found = config.find("collection_schema"); found != config.end())
            co_return print_json_result(*found);
        co_return print_result(fmt::format("{} has no post schema — every post is accepted\n", address));
    }
    auto read = read_settings_file(*path);
    if (!read) co_return fail(std::move(read.error()));
    // Parsing comes before the write, so a file that fails to parse ends the verb with the stored
    // schema unchanged.
    auto schema = json_parse(*read);
    if (!schema) co_return fail(std::move(schema.error()));
    if (auto written = co_await config_member_write(*target, "collection_schema", std::move(*schema)); !written)
        co_return written;
    co_return print_result(fmt::format("{}: post schema updated from {}\n", address, terminal_safe(*path)));
}

asio::awaitable<Result<void>> collection_status(const ParsedWords& args) {
    auto target = co_await collection_target(args, std::string(kStatusUsage));
    if (!target) co_return fail(std::move(target.error()));
    // A config that cannot be read does not stop the status: guidelines and schema then show as
    // not set. The listing below is required, and its failure is the verb's error.
    const Json config = co_await collection_config_or_empty(target->ctx, target->id);
    // `status` is "any" because the page size is compared with the sum of published, submitted and
    // withdrawn. With 10 published and 2 submitted, a page of published rows alone would hold 10
    // against a total of 12 and be labelled a sample. The limit of 200 bounds the rows tallied.
    QueryParams query{{"collection", target->subject}, {"status", "any"}, {"limit", "200"}};
    auto listing = co_await collection_get(target->ctx, "creations_list", std::move(query));
    if (!listing) co_return fail(std::move(listing.error()));
    const CollectionStatus s = collection_status_of(*listing, config);
    const std::string address = collection_ref(target->subject);
    // JSON gets the address as it is; the text view expects both strings escaped, so that happens
    // in the call below.
    if (args_has_flag(args.flags, "json")) co_return print_json_result(status_json(address, s));
    co_return print_result(status_view(terminal_safe(address), terminal_safe(target->subject), s));
}

}  // namespace tarn::collection
