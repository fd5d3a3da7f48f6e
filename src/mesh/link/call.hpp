// Calls and replies on a mesh link: the call and reply frames, plain and sealed end to end; the
// caller side (`mesh_call`, sealed with a fresh per-call key wrapped for the callee's published
// device key; `mesh_call_plain`), the callee side (what the reader does with inbound calls and
// sealed replies, and `mesh_reply`), and the relay of progress events to a caller's callback.
//
// A sealed call's arguments and answer are sealed under the per-call key with the contexts
// "<workspace>/<service>/<method>" and that followed by "#reply"; the mesh server relays bytes it
// cannot read. Thread-safe, except that one `MeshCaller` is used by one task at a time.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/e2e.hpp"
#include "mesh/mesh.hpp"

namespace tarn::mesh {

// The caller side of a command's connection: the client and the callee device keys it has learnt
// (a decoded 65-byte key, or nothing for "publishes no key"). Entries live as long as the caller.
struct MeshCaller {
    MeshClientPtr client;
    std::map<std::string, std::optional<Bytes>> device_keys;
};

// Where the progress events of one streamed call go.
struct ProgressTarget {
    std::string target;
    std::string cb_id;
    MeshClientPtr client;
};

// The final `status` and `body` of a streamed call, stored by its "result" event.
struct ProgressResult {
    std::mutex mu;
    uint64_t status = 0;
    Json body;
};

// The call context "<ws>/<service>/<method>", or the reply context (followed by "#reply").
std::string mesh_e2e_context(std::string_view workspace, std::string_view service_id, std::string_view method,
                             bool for_reply);
// 32 fresh random bytes: a per-call key (also the session code's key source).
E2eResult<Bytes> mesh_call_key_new();
// The sealed box of the value's compact JSON text.
E2eResult<Bytes> mesh_seal_json(std::span<const uint8_t> key, const Json& value, std::string_view context);

// Starts, on a thread for blocking work, what the process's first sealed call would otherwise do
// first and wait for: loading the crypto library with its configuration and a first key wrap.
// For a caller about to make sealed calls, while it still waits on something else. Once a process.
void mesh_call_warm_up();

// Calls a method sealed end to end; never falls back to a plain call. `caller` must stay alive
// until the call returns. It is mesh_call_seal followed by mesh_call_send.
boost::asio::awaitable<Result<Json>> mesh_call(MeshCaller& caller, std::string service_id, std::string method,
                                               Json args, std::optional<std::string> device_key_hint);

// A sealed call made ready to go: its id, its frame, and the key and context its answer opens with.
struct SealedCall {
    std::string cid;
    std::string frame;
    SealedEntry entry;
};
// The first half of mesh_call: learns the callee's device key (asking the mesh for its
// registration when neither `caller` nor the hint has it) and seals the call, with mesh_call's
// errors. Sealing a call ahead lets a caller that knows its next call wrap that call's key while
// the call before it is still out.
boost::asio::awaitable<Result<SealedCall>> mesh_call_seal(MeshCaller& caller, std::string service_id,
                                                          std::string method, Json args,
                                                          std::optional<std::string> device_key_hint);
// Whether mesh_call_seal has the device key at hand, so that it sends nothing on the link.
bool mesh_call_seals_alone(const MeshCaller& caller, std::string_view service_id,
                           const std::optional<std::string>& device_key_hint);
// The second half: sends the sealed call and waits for its answer.
boost::asio::awaitable<Result<Json>> mesh_call_send(MeshCaller& caller, SealedCall call);
// Calls a method in the clear (the federation connector's calls).
boost::asio::awaitable<Result<Json>> mesh_call_plain(MeshClientPtr client, std::string service_id, std::string method,
                                                     Json args, std::optional<Json> kwargs);
// The result of a reply frame, or its error text.
Result<Json> mesh_reply_parse(const Json& frame);
// Answers an inbound call, sealed when the call came sealed. With `ok` false, `result` is only
// read for its `code` string.
boost::asio::awaitable<Result<void>> mesh_reply(MeshClientPtr client, std::string cid, bool ok, Json result,
                                                std::optional<std::string> error_message);
// The beginning of the frame that answers call `cid` in the clear with success, up to its result:
// that text, the result's compact JSON and a closing '}' are the frame mesh_reply sends for that
// result.
std::string mesh_reply_opening(std::string_view cid);
// Answers an inbound call with success, its result given as compact JSON text (UTF-8, no white
// space) already written in `frame` after mesh_reply_opening(cid): the answer is what mesh_reply
// sends for that value, and a large result goes out in the buffer it was written in, without
// moving to make room.
boost::asio::awaitable<Result<void>> mesh_reply_framed(MeshClientPtr client, std::string cid, std::string frame);

// One event of a streamed HTTP call: "progress" is relayed to the target's callback as a call
// frame (no answer awaited); "result" stores the final status and body.
boost::asio::awaitable<void> mesh_progress_callback(std::string event, std::string data,
                                                    std::optional<ProgressTarget> target, ProgressResult& result);

// ---- used by the connection's reader ----

// The record of a plain call frame or a sealed call's header.
MeshIncomingCall incoming_call_from(const Json& frame);
// The same, taking the arguments over from the frame rather than copying them.
MeshIncomingCall incoming_call_from(Json&& frame);
// The record of a text call frame read straight from its text, without the frame as a value:
// the same record as incoming_call_from gives for the frame json_parse_fast reads. Nothing when
// the text is no call frame, or is one this reading leaves to those two (a member named twice, a
// text the fast reader leaves to the library).
std::optional<MeshIncomingCall> call_frame_read(std::string_view text);
// Puts a call's bulk data back into its `args`, as if the reader had not left it in the frame.
void mesh_bulk_restore(MeshIncomingCall& call);
// A plain inbound call: handed to the owner's serve function when one is installed, else put on
// its queue (waiting while it is full; said so when the owner has closed it); refused when its id
// belongs to a call not answered yet. The reader hands over its only reference to the client, so
// a full queue does not keep the link alive. `bulk` is the data the reader cut out of the frame,
// if it did.
boost::asio::awaitable<void> reader_plain_call(MeshClientPtr client, InboundQueuePtr inbound, Json frame,
                                               std::optional<MeshBulkData> bulk = std::nullopt);
// The same for a call already read (its bulk data, if any, in it).
boost::asio::awaitable<void> reader_plain_call(MeshClientPtr client, InboundQueuePtr inbound, MeshIncomingCall call);
// The common road of reader_plain_call, taken without a task of its own: when the owner has a
// serve function and the call's id is free, the call and the reader's reference go to it and the
// answer is true; false leaves both as they were, for reader_plain_call to refuse or queue.
bool reader_plain_call_served(MeshClientPtr& client, MeshIncomingCall& call);
// A text frame neither reader could take. When it is a call whose only fault is text no UTF-8 can
// hold (an escaped lone surrogate), its caller is answered so instead of left to wait for nothing;
// the call itself is never served.
boost::asio::awaitable<void> reader_unreadable_text(MeshClient& client, std::string_view text);
// A text "reply": delivered to the waiting call, unless that call went sealed: an answer in the
// clear to it would be the relay's word, not the callee's, and is dropped with a line.
void reader_plain_reply(MeshClient& client, Json frame);
// A binary message: a sealed reply, a sealed inbound call, or the unsealed error answer to one of
// our sealed calls. As with plain calls, the reader hands over its reference to the client.
boost::asio::awaitable<void> reader_binary_frame(MeshClientPtr client, InboundQueuePtr inbound, std::string message);

}  // namespace tarn::mesh
