// The machine methods about this computer's place in the workspaces: `listAttachments` (the
// workspaces it serves, who attached each and what each may do here), `detachWorkspace` (removes
// one attachment record and closes its live connection; the computer's own workspace never), and
// `feedPublish`, which publishes into the workspace's collections from this computer with the
// daemon's own login, served mounts and environment.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "foundation/attachment.hpp"
#include "machine/callctx.hpp"

namespace tarn::machine {

// One line saying who attached a workspace, and when; a workspace without a record says so.
std::string attachment_provenance_line(const ServedWorkspace& w);
// One `listAttachments` row.
Json attachment_row(const ServedWorkspace& w);

boost::asio::awaitable<MachineReply> list_attachments_method(const mesh::MeshIncomingCall& call,
                                                             const MachineCallContext& ctx);
boost::asio::awaitable<MachineReply> detach_workspace_method(const mesh::MeshIncomingCall& call,
                                                             const MachineCallContext& ctx);
// The words of the publish a `feedPublish` call asks for: the positionals "publish" and the target
// (`target`, else `url`; missing when neither), then each flag that has a value. Only non-empty
// strings count, except `tags`, whose array gives its strings joined with ",".
ParsedWords feed_publish_words(const Json& kwargs);
boost::asio::awaitable<MachineReply> feed_publish_method(const mesh::MeshIncomingCall& call,
                                                         const MachineCallContext& ctx);

}  // namespace tarn::machine
