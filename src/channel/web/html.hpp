// The pages a channel serves, as files of the source tree compiled into the program: the channel's
// own sign-in-and-talk page (placeholders `{{0}}` … `{{11}}`), the shipped conversation view (served
// as it is) and the join page (markers `%%NAME%%`). Each answers the same bytes for the life of the
// process. Thread-safe.
#pragma once

#include <string_view>

namespace tarn::channel {

std::string_view channel_page_html();
std::string_view view_page_html();
std::string_view join_page_html();

}  // namespace tarn::channel
