// `tarn session scan-legacy`, `migrate` and `purge-legacy`: the earlier product's `.quarn` session
// stores on this computer counted, copied into the workspace in the foreground (each store then
// marked with what was copied), and cleaned up once each transcript is proven present in the
// workspace by digest. Only `purge-legacy --yes` deletes anything, and only verified folders. No
// state; thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

boost::asio::awaitable<Result<void>> session_scan_legacy_verb(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_migrate_verb(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_purge_legacy_verb(const SessionWords& w);

}  // namespace tarn::client
