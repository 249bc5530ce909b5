// System calls that a signal may interrupt are called again until they are
// not: the suite takes its signals on one thread, but a tool's SIGCHLD or a
// debugger can still interrupt any other.
#pragma once

#include <cerrno>
#include <string_view>

namespace kesh_e2e {

// Calls `call` until it does not fail with EINTR and returns its result;
// `call` reports failure by returning -1 (or any negative value) with errno.
template <class Call>
auto retry_on_eintr(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

#ifndef _WIN32
// True when `fd` can be read without blocking (or has reached its end or
// an error); false for -1. Never waits.
bool is_readable(int fd) noexcept;

// Writes all of `bytes` to a blocking descriptor, after partial writes too.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) noexcept;
#endif

}  // namespace kesh_e2e
