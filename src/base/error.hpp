#pragma once
// Errors are values: every operation returns Result<T> or Status, nothing throws across a call.
// An Error keeps its message and, where the message was made with "%w", the wrapped cause, so that a
// caller several layers up can still ask whether the root of it was, say, ENOSPC.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // A system error: "call path: reason", with the errno kept for is().
    static Error system(int errnum, std::string_view call, std::string_view path = {});
    // An error whose message already holds the cause's text ("%s: %w" and friends); the cause stays testable.
    static Error wrapping(const Error& cause, std::string message);
    // The common "%s: %w" form.
    static Error prefixed(std::string_view prefix, const Error& cause) {
        return wrapping(cause, fmt::format("{}: {}", prefix, cause.message()));
    }

    const std::string& message() const { return message_; }
    int sysErrno() const { return errno_; }
    const Error* cause() const { return cause_.get(); }
    // True when this error or any error it wraps is the system error errnum.
    bool is(int errnum) const;

private:
    std::string message_;
    int errno_ = 0;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> format, A&&... args) {
    return std::unexpected<Error>(Error(fmt::format(format, std::forward<A>(args)...)));
}
// Passes an error on unchanged, as the last word of a step that failed: TRY(step()) returns step's
// error from the calling function. The expression may also name a Result already held, which is not
// copied.
#define TRY(expr)                                              \
    do {                                                       \
        if (auto&& tryResult_ = (expr); !tryResult_)           \
            return std::unexpected<Error>(tryResult_.error()); \
    } while (false)

// Declares a variable holding a step's value, or returns the step's error from the calling function:
// TRY_ASSIGN(auto fd, openFile(path, O_RDONLY)); then fd is the descriptor itself.
#define TRY_ASSIGN(declaration, expr) TRY_ASSIGN_WITH_(TRY_JOIN_(tryValue_, __LINE__), declaration, expr)
#define TRY_JOIN_(a, b) TRY_JOIN2_(a, b)
#define TRY_JOIN2_(a, b) a##b
#define TRY_ASSIGN_WITH_(held, declaration, expr)               \
    auto held = (expr);                                         \
    if (!held)                                                  \
        return std::unexpected<Error>(std::move(held).error()); \
    declaration = std::move(*held)

// The current errno as an error, naming the call and the path it was made on.
std::unexpected<Error> failErrno(std::string_view call, std::string_view path = {});

template <>
struct fmt::formatter<Error> : fmt::formatter<std::string_view> {
    auto format(const Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
