// `tarn channel view <channel>`: reports which HTML page draws a channel and changes it — the
// owner's page copied into the store, the shipped page restored, the chrome around it, and
// whether it is the one view a session of this folder lands on. Refusals come before anything is
// written. Blocking file work; run by the command task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"
#include "channel/verbs/cli.hpp"
#include "channel/web/pages.hpp"

namespace tarn::channel {

// `<id>.view.html`.
std::string chancli_view_file_name(std::string_view id);
// The words the report uses for where the served page comes from.
std::string chancli_view_source_text(const ViewState& state);

boost::asio::awaitable<Result<void>> chancli_view(ChannelContext context, ParsedArgs args);

}  // namespace tarn::channel
