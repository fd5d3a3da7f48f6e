/*
 * Matches the first word of a command line against one static table and awaits the verb function
 * found there. `creations_command` sits in front of it: it answers listing and help itself, checks
 * other words against a narrower list and forwards the accepted ones to `collection_command`,
 * which does its own parsing. A word in that narrower list must therefore also stand in the table,
 * or it ends in the usage message.
 */
#include "collection/command.hpp"

#include <array>

#include <fmt/format.h>

#include "base/args.hpp"
#include "collection/artifact/client.hpp"
#include "collection/creations/acts.hpp"
#include "collection/artifact/command.hpp"
#include "collection/goals/claim.hpp"
#include "collection/goals/cohorts.hpp"
#include "collection/goals/digest.hpp"
#include "collection/browse/follow.hpp"
#include "collection/config/grants.hpp"
#include "collection/help.hpp"
#include "collection/browse/listing.hpp"
#include "collection/config/make.hpp"
#include "collection/publish/sequence.hpp"
#include "collection/browse/read.hpp"
#include "collection/config/settings.hpp"
#include "collection/browse/show.hpp"
#include "collection/creations/talk.hpp"

namespace tarn::collection {

namespace asio = boost::asio;

namespace {

using CollectionVerbFn = asio::awaitable<Result<void>> (*)(const ParsedWords& args);

// One verb with its aliases (a null entry ends the list; "" is a real word: no verb at all).
struct CollectionVerb {
    // Slots a row does not fill are null, so {"create", "new"} is followed by two null entries.
    // Four words are the most a row can hold, and the help row uses all four.
    std::array<const char*, 4> words{};
    CollectionVerbFn run = nullptr;
};

// Takes an argument it ignores so that it fits `CollectionVerbFn`.
asio::awaitable<Result<void>> print_collection_help(const ParsedWords&) {
    co_return print_result(collection_help_text());
}

asio::awaitable<Result<void>> list_creations(const ParsedWords& args) {
    co_return co_await creations_list_cmd(args, std::nullopt);
}

// The query is the word after the verb, else --q (an empty --q is a query too).
asio::awaitable<Result<void>> search_creations(const ParsedWords& args) {
    std::optional<std::string> query;
    // The first positional is the verb itself, so the query is the second; it wins over --q when
    // both are given.
    if (args.positionals.size() > 1) {
        query = args.positionals[1];
    } else {
        query = args_value_of(args.flags, "q");
    }
    if (!query) co_return fail("usage: tarn collection search \"<query>\" [--in <slug>] [--json]");
    co_return co_await creations_list_cmd(args, std::move(query));
}

// Compared in this order, exactly as typed.
constexpr CollectionVerb kCollectionVerbs[] = {
    {{"create", "new"}, collection_create},
    {{"edit", "describe"}, collection_edit},
    {{"share"}, collection_share},
    {{"visibility", "visible"}, collection_visibility_cmd},
    {{"cover"}, collection_cover},
    {{"guidelines", "guide"}, collection_guidelines},
    {{"schema"}, collection_schema_cmd},
    {{"status"}, collection_status},
    {{"team", "board"}, collection_team},
    {{"show", "info"}, collection_show},
    {{"list", "ls"}, collection_list},
    {{"publish", "post"}, collection_publish_cmd},
    {{"creations"}, list_creations},
    {{"search", "find"}, search_creations},
    {{"subscribe", "follow"}, subscribe_verb},
    {{"unsubscribe", "unfollow"}, unsubscribe_verb},
    {{"subscriptions", "following"}, subscriptions_verb},
    {{"updates"}, updates_verb},
    {{"cohorts", "cohort"}, cohorts_verb},
    {{"digest"}, digest_verb},
    {{"claim"}, claim_verb},
    {{"verify"}, verify_verb},
    {{"release"}, release_verb},
    {{"read"}, creation_read},
    {{"files"}, creation_files},
    {{"comment"}, comment_verb},
    {{"react", "like"}, react_verb},
    {{"feedback"}, feedback_verb},
    {{"channel"}, channel_verb},
    {{"withdraw", "retract"}, withdraw_verb},
    {{"review"}, review_verb},
    {{"cited-by", "citedby"}, cited_by_verb},
    {{"", "help", "-h", "--help"}, print_collection_help},
};

const CollectionVerb* find_collection_verb(std::string_view verb) {
    for (const CollectionVerb& row : kCollectionVerbs)
        for (const char* word : row.words) {
            // Ends the row before a null pointer reaches the string comparison below, which would
            // be undefined behaviour. A full row ends at the array's bound instead.
            if (!word) break;
            if (word == verb) return &row;
        }
    return nullptr;
}

// The verbs `tarn creations` takes, in the order its refusal lists them.
constexpr std::string_view kCreationVerbs[] = {
    "read",    "files",  "comment", "react",  "like",    "feedback", "channel", "withdraw",
    "retract", "review", "claim",   "verify", "release", "cited-by", "citedby", "cover",
};

bool is_creation_verb(std::string_view word) {
    return std::ranges::find(kCreationVerbs, word) != std::end(kCreationVerbs);
}

}  // namespace

asio::awaitable<Result<void>> collection_command(std::vector<std::string> words) {
    // Lives in this coroutine's frame because the verbs take it by reference; awaiting the verb
    // here keeps it alive until the verb has finished.
    const ParsedWords args = cli_args_split(words);
    // With no positional the verb is "", a word of the help row, so a bare `tarn collection`
    // prints the help and not the refusal.
    const std::string verb = args.positionals.empty() ? "" : args.positionals.front();
    const CollectionVerb* row = find_collection_verb(verb);
    if (!row)
        co_return failf(
            "usage: tarn collection <list|show|create|publish|creations|search|read|files|comment|react|channel|"
            "withdraw> (got '{}')",
            verb);
    co_return co_await row->run(args);
}

asio::awaitable<Result<void>> creations_command(std::vector<std::string> rest) {
    // Taken from the raw words before flags are split off, so the verb has to come first.
    const std::string sub = rest.empty() ? "" : rest.front();
    if (sub.empty() || sub == "list" || sub == "ls")
        co_return co_await creations_list_cmd(cli_args_split(rest), std::nullopt);
    if (sub == "help" || sub == "-h" || sub == "--help") co_return print_result(collection_help_text());
    // `search` and `find` are tested apart from the list, so they are accepted here without
    // appearing among the verbs on one creation that the refusal prints.
    if (is_creation_verb(sub) || sub == "search" || sub == "find")
        co_return co_await collection_command(std::move(rest));
    co_return failf(
        "`{0}` acts on a COLLECTION, not on a creation — run `tarn collection {0} …`.\n"
        "`tarn creations …` takes the verbs that act on one creation: {1}",
        sub, fmt::join(kCreationVerbs, ", "));
}

}  // namespace tarn::collection
