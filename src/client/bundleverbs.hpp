// `tarn session export` and `tarn session verify`: a session of the workspace written into a bundle
// folder (its record and whole transcript, sealed rows opened), and the proof by count and digest
// that the workspace holds exactly a bundle's transcript. Export writes nothing until every row has
// opened, and its manifest is never left describing another transcript. Verify only reads. No
// state; thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "client/sessionlist.hpp"

namespace tarn::client {

boost::asio::awaitable<Result<void>> session_export_verb(const SessionWords& w);
boost::asio::awaitable<Result<void>> session_verify_verb(const SessionWords& w);

}  // namespace tarn::client
