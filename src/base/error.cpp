/*
 * Builds errors from errno values and searches the chain of causes that wrapping creates.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

Error Error::system(int errnum, std::string_view call, std::string_view path) {
    Error e;
    std::string reason = std::strerror(errnum);
    if (path.empty())
        e.message_ = fmt::format("{}: {}", call, reason);
    else
        e.message_ = fmt::format("{} {}: {}", call, path, reason);
    e.errno_ = errnum;
    return e;
}

Error Error::wrapping(const Error& cause, std::string message) {
    Error e(std::move(message));
    // The cause is copied, so the new error does not depend on the original's lifetime. The
    // wrapper's own errno_ stays 0; is() finds the code further down the chain.
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
}

bool Error::is(int errnum) const {
    for (const Error* e = this; e; e = e->cause())
        if (e->errno_ == errnum)
            return true;
    return false;
}

// Call it straight after the failed call, before anything else can overwrite errno.
std::unexpected<Error> failErrno(std::string_view call, std::string_view path) {
    return std::unexpected<Error>(Error::system(errno, call, path));
}
