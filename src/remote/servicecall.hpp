// One call of a method of a service the vexil server relays for a workspace (for a machine, over
// that machine's mesh connection): the request, its body, how the answer is taken out of the reply
// and how a refusal becomes an error; and the small helpers the client commands share. No state;
// thread-safe. `call_service` never retries (quiet.hpp holds the bounded retry of a read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "foundation/credentials/login.hpp"
#include "mesh/link/call.hpp"

namespace tarn::remote {

inline constexpr std::string_view kMachinePrefix = "tarnkit-machine-";

// The body posted: the positional arguments bare without named ones, else
// {"_args": args, "_kwargs": kwargs} in that order.
Json service_call_body(Json args, std::optional<Json> kwargs);

// "<service base of the workspace>/services/<service>/<method>", both encoded as one path segment.
std::string service_call_url(std::string_view server, std::string_view workspace, std::string_view service,
                             std::string_view method);

// The answer of a reply: its `result` when it is an object with one, else the whole reply; a
// refusal (an answer whose `type` is "error") is the error "<service>: <method> refused — <detail>".
Result<Json> service_answer(std::string_view service, std::string_view method, Json reply);

// POSTs the call with the credential's token and hands back the answer; a failed exchange is the
// request's own error ("HTTP 504: …", the client deadline, "cannot reach …").
asio::awaitable<Result<Json>> call_service(Credentials creds, std::string workspace, std::string service,
                                           std::string method, Json args, std::optional<Json> kwargs = std::nullopt);
// The same with the body already written as JSON text (for a caller that builds a large body in
// one pass instead of through a Json value).
asio::awaitable<Result<Json>> call_service_text(Credentials creds, std::string workspace, std::string service,
                                                std::string method, std::string body);

// call_service_text that hands back the reply as it came, unread (see text_request_within): the
// caller reads it with service_answer when it is ready to. Only a failed exchange is an error here.
asio::awaitable<Result<std::string>> call_service_unread(Credentials creds, std::string workspace, std::string service,
                                                        std::string method, std::string body);

// Whether a failed call was handed on and its reply never came back: the relay's own time-out
// ("timeout: no reply within"), a gateway time-out (HTTP 504) or this client's deadline on a request
// it had sent. The callee may have taken and acted on such a call. Every other failure (no
// connection, an unknown service, a callee gone before the call went out, a status the relay gave
// without relaying) left the callee untouched.
bool forwarded_without_reply(std::string_view error_text);

// Whether the error is the callee's own refusal of `method` ("<service>: <method> refused — …"):
// the callee answered.
bool is_callee_refusal(std::string_view error_text, std::string_view service, std::string_view method);

// The other road to a machine: a connection to the workspace's mesh endpoint with the credential's
// token and a 30 s limit, with an empty cache of callee keys for `mesh_call` to fill. A connection
// failure is returned unchanged.
asio::awaitable<Result<mesh::MeshCaller>> mesh_caller_for(Credentials creds, std::string workspace);

// The service id without a leading "tarnkit-machine-".
std::string machine_short_name(std::string_view service_id);

// The member `key` of an object when it is a string, else the empty text.
std::string str_field(const Json& value, std::string_view key);

// The member `key` of an object when it is a non-negative integer, else nothing.
std::optional<uint64_t> non_negative_field(const Json& value, std::string_view key);


// TARN_VERBOSE is exactly "1", "true" or "yes"; read on every call.
bool verbose_enabled();

// Writes one line (a line break is added) to standard error in one write.
void note_line(std::string_view line);

}  // namespace tarn::remote
