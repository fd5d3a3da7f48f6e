// `tarn device` (alias `devices`): the devices of the workspace — every registered service that
// declares at least one plane (a browser, a script that attached itself, a machine) — listed,
// described from the service's own descriptor, and called method by method. A device belongs to
// the workspace, so its name is an address and not a credential. The same word carries the
// encryption-roster verbs `pending` and `approve` (account/devices/deviceapprove.hpp). Everything reads
// the server's state; nothing is kept locally. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "mesh/link/nodes.hpp"

namespace tarn::account {

// The help page of `tarn device`.
std::string device_help_text();

// The positional arguments of a device call from `--argv` (an array, verbatim), else `--args`
// (an object whose members `--arg k=v` then extend or replace, or any other value sent alone) —
// decided before any request, so a malformed argument never reaches the device.
Result<Json> device_call_args(const ParsedWords& words);

// The nodes of a listing that are devices (at least one plane), of that type when one is given.
std::vector<mesh::Node> devices_of(std::vector<mesh::Node> nodes, const std::optional<std::string>& type);

// One device as `list --json` shows it.
Json device_json(const mesh::Node& device);
// The text of `list` (the empty-listing lines when there is none).
std::string device_list_text(const std::vector<mesh::Node>& devices);
// The text of `show` from the device and its descriptor.
std::string device_show_text(const mesh::Node& device, const Json& descriptor);

// `tarn device …`: the words after `device`.
boost::asio::awaitable<Result<void>> device_cli(std::vector<std::string> words);

}  // namespace tarn::account
