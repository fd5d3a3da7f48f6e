// `tarn org llm`: the console's inference accounts (LLM mounts) and which organisation each is
// reserved for. A reserved mount is refused by the console's proxy to every caller outside that
// organisation; an open one serves anyone the console authorises. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/args.hpp"
#include "base/result.hpp"

namespace tarn::workspace {

// The words after `llm` (`list`, `bind <mount>`, `unbind|open <mount>`; none lists).
boost::asio::awaitable<Result<void>> org_llm_command(std::vector<std::string> words, FlagMap flags);

// Reserves `mount` for the --org organisation, sent exactly as typed.
boost::asio::awaitable<Result<void>> org_llm_bind(std::string mount, FlagMap flags);

// Opens `mount` to everyone again (its organisation sent as null); --org is not read.
boost::asio::awaitable<Result<void>> org_llm_unbind(std::string mount, FlagMap flags);

}  // namespace tarn::workspace
