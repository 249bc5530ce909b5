// How a kesh command fails: one message for the user that says what happened
// and what to do, and the exit status that a command other than a hook ends
// with. Hooks always exit 0, so that kesh never breaks the host that runs it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kesh {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message, int exit_code = exit_failure)
        : std::runtime_error(message), exit_code_(exit_code) {}
    int exit_code() const noexcept { return exit_code_; }

private:
    int exit_code_;
};

// Writes "kesh: <message>" to standard error as exactly one line: line breaks
// inside the message become spaces.
void report(std::string_view message) noexcept;

}  // namespace kesh
