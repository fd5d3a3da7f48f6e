// Template specialisations that nearly every file uses, compiled once in base/instances.cpp rather
// than again in every translation unit. Each declaration below tells the compiler that those
// members exist elsewhere, so a file generates only the member templates it calls itself; this
// cuts the code every unity batch generates, and changes no behaviour. A whole class is listed
// only where all its members compile for it; otherwise single members are (the JSON iterators).
#pragma once

#include <chrono>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/throw_exception.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tarn::instances {
using SteadyTraits = boost::asio::detail::chrono_time_traits<std::chrono::steady_clock,
                                                             boost::asio::wait_traits<std::chrono::steady_clock>>;
using CharsInput = nlohmann::detail::iterator_input_adapter<const char*>;
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using JsonIter = nlohmann::detail::iter_impl<nlohmann::ordered_json>;
using JsonConstIter = nlohmann::detail::iter_impl<const nlohmann::ordered_json>;
}  // namespace tarn::instances

#define TARN_COMPILED_ONCE extern template
#include "base/instances.inc"
#undef TARN_COMPILED_ONCE
