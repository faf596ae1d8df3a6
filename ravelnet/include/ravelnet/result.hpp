#pragma once
// Result type of every fallible operation. Rooms define their own error enums; network input
// never asserts, it returns an error.
#include <string>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace ravelnet {

template <class T, class E = std::error_code>
using Result = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

// An error that carries the exact text the system reports (used where the wire or a user sees
// the message, for example decoder and parse errors).
struct Error {
    std::string message;
    const std::string& what() const noexcept { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

inline unexpected<Error> fail(std::string message) {
    return unexpected<Error>(Error{std::move(message)});
}

// Fatal invariant check. The message should end with "; qed" where the invariant cannot fail
// for valid input.
[[noreturn]] void fatal(const char* message) noexcept;

#define RAVELNET_EXPECT(cond, message)  \
    do {                                \
        if (!(cond)) [[unlikely]] {     \
            ::ravelnet::fatal(message); \
        }                               \
    } while (false)

}  // namespace ravelnet
