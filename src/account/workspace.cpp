#include "account/workspace.hpp"

#include "account/help.hpp"
#include "account/manage.hpp"
#include "account/members.hpp"
#include "base/args.hpp"

namespace tarn::account {

asio::awaitable<Result<void>> workspace_command(std::vector<std::string> rest) {
    ParsedWords words = cli_args_split(rest);
    std::string verb = words.positionals.empty() ? std::string() : words.positionals.front();
    if (verb.empty() || verb == "help" || verb == "-h") co_return print_page(workspace_help());
    if (verb == "members" || verb == "member") {
        // The roster counts its words after `members`.
        words.positionals.erase(words.positionals.begin());
        co_return co_await members_command(std::move(words));
    }
    co_return failf("`tarn workspace {}` is not available in this build", verb);
}

}  // namespace tarn::account
