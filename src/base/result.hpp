// The one status type of the program: every fallible operation returns `Result<T>`, whose error
// carries the message the user finally reads. Plain value types; thread-compatible.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace tarn {

struct Error {
    std::string message;
    // The operating system's error code when the failure came from a system call, else 0.
    int os_code = 0;

    Error() = default;
    explicit Error(std::string msg, int code = 0) : message(std::move(msg)), os_code(code) {}

    // An error from errno (or an explicit code) with the system's own text.
    static Error from_errno(int code) { return Error(std::system_category().message(code), code); }
    static Error from_errno();

    // Prefixes the message with what was being done: "<context>: <message>".
    Error context(std::string_view what) const {
        return Error(fmt::format("{}: {}", what, message), os_code);
    }
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace tarn

// Every file includes this header, so it brings the list of specialisations compiled once.
#include "base/instances.hpp"
