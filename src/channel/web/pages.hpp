// The read-only pages of a channel: the page a person signs in and talks on, the guide for agents
// (`skill.md`), the JSON description (`/info`) and the embeddable conversation view with its fixed
// security headers. Every page re-reads the record it is given, so an edit shows on the next
// request. Also the view in force (the shipped page, the owner's own page, or an own page that is
// named but cannot be read), which the owner's `view` command reports. Blocking file reads only;
// thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "channel/serve.hpp"

namespace tarn::channel {

// 200 with the HTML content type.
ChannelReply chanhttp_html_reply(std::string body);

// A text as the body of a double-quoted script string: `\n`, `\r`, other controls as `\u00XX`,
// `"` and `\` escaped, and `&`, `<`, `>` as `\u0026`, `\u003c`, `\u003e` so it cannot end a script.
std::string chan_script_string(std::string_view s);

// `base` is the public base URL without its trailing '/'; may be empty.
std::string chan_channel_page(const Json& record, std::string_view base);
// The channel page as a reply with its security headers; `file_tunnel_base` (may be empty) is where
// attachment bytes move, which the page's uploads and downloads may be sent on to.
ChannelReply chanhttp_channel_page(const Json& record, std::string_view base, std::string_view file_tunnel_base);

// `scheme://host[:port]` of an http or https URL; empty for anything else, including a host with
// characters no host name has.
std::string chan_url_origin(std::string_view url);

// The security headers of a page the channel writes itself (the channel page, the join page): it
// runs only the scripts and styles it carries (each by its SHA-256, read from `html` as served),
// fetches only from its own origin and `connect` (origins), frames only its own origin and
// `frames`, is framed by nobody, and sends no referrer.
std::vector<std::pair<std::string, std::string>> chan_page_headers(std::string_view html,
                                                                   const std::vector<std::string>& connect,
                                                                   const std::vector<std::string>& frames);
std::string chan_skill_md(const Json& record, std::string_view base);
Json chan_info(const Json& record, std::string_view base);

// Which page draws a channel's view. `artifact` is the record's page name when it is a plain one.
struct ViewState {
    // `asked`: the shipped page, because the viewer asked for it over the channel's own.
    enum class Source { shipped, own, missing, asked } source = Source::shipped;
    std::optional<std::string> artifact;
    std::string body;  // the page that is served
};
// Reads `<store_dir>/<artifact>` only for a plain page name; a file that cannot be read is `missing`
// and the shipped page is served in its place. `shipped_asked`: the viewer asked for the shipped page.
ViewState chan_view_state(const std::filesystem::path& store_dir, const Json& record, bool shipped_asked = false);
// The `/view` body: the owner's page when it can be read, else the shipped one.
std::string chan_view_page(const std::filesystem::path& store_dir, const Json& record);
// The `/view` reply with its security headers; `?renderer=default` asks for the shipped page.
ChannelReply chanhttp_view(const std::filesystem::path& store_dir, const Json& record,
                           const std::map<std::string, std::string>& query);

}  // namespace tarn::channel
