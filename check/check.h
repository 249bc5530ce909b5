// The ways a case ends with a failure. A failed check throws CaseFailure,
// which carries the exact text that the report shows and where the check
// stands in the source; the runner catches it at the case's thread boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

namespace kesh_e2e {

// Deliberately not a std::exception: code that catches std::exception inside
// a case must not swallow a failed check.
struct CaseFailure {
    std::string message;
    std::source_location where;
};

// Thrown when the run is being interrupted and a case stops where it stands;
// like CaseFailure it unwinds the case so that everything it owns is released.
struct CaseInterrupted {};

// The fixed sentence that opens the text of a failed set-up step.
inline constexpr std::string_view setup_failure_text = "a set-up step that had to succeed returned an error";

// Ends the case with exactly `message`.
[[noreturn]] void fail(std::string message, std::source_location where);

// Ends the case with the set-up failure text, ": " and the error's description.
[[noreturn]] void fail_setup(std::string_view error, std::source_location where);

// Ends the case with a step's own message, ": " and the error's description.
[[noreturn]] void fail_step(std::string_view step_message, std::string_view error, std::source_location where);

// How much of a text a "{}" inserts whole: a hook's output is rarely more
// than a few lines, and a flood must not make a report of gigabytes.
inline constexpr std::size_t inserted_text_bound = std::size_t{64} << 10;

// Fills each "{}" of `pattern` with the next argument, inserted verbatim up
// to inserted_text_bound; a longer text keeps its start and its end, with a
// line "… N bytes cut …" between them. Surplus placeholders stay as they
// are; surplus arguments are dropped.
std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args = {});

template <class... Texts>
std::string format_message(std::string_view pattern, const Texts&... texts)
    requires(sizeof...(Texts) > 0)
{
    return format_message(pattern, {std::string_view(texts)...});
}

// The text of a failed equality check; `message` may be empty (no message).
std::string equality_failure_text(std::int64_t left, std::int64_t right, std::string_view message);

}  // namespace kesh_e2e

// CHECK(condition): a boolean check without a message; the failure text is the
// condition exactly as it is written at the call.
#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition))                                                                 \
            ::kesh_e2e::fail("assertion failed: " #condition, std::source_location::current()); \
    } while (false)

// CHECK_MSG(condition, pattern, texts...): a boolean check with a message whose
// "{}" placeholders take the texts. The texts are evaluated only on failure.
#define CHECK_MSG(condition, ...)                                                         \
    do {                                                                                  \
        if (!(condition))                                                                 \
            ::kesh_e2e::fail(::kesh_e2e::format_message(__VA_ARGS__), std::source_location::current()); \
    } while (false)

// CHECK_EQ(actual, expected): an integer equality check without a message.
#define CHECK_EQ(actual, expected)                                                        \
    do {                                                                                  \
        const std::int64_t kesh_left_ = (actual);                                         \
        const std::int64_t kesh_right_ = (expected);                                      \
        if (kesh_left_ != kesh_right_)                                                    \
            ::kesh_e2e::fail(::kesh_e2e::equality_failure_text(kesh_left_, kesh_right_, {}), \
                             std::source_location::current());                            \
    } while (false)

// CHECK_EQ_MSG(actual, expected, pattern, texts...): the same with a message.
#define CHECK_EQ_MSG(actual, expected, ...)                                               \
    do {                                                                                  \
        const std::int64_t kesh_left_ = (actual);                                         \
        const std::int64_t kesh_right_ = (expected);                                      \
        if (kesh_left_ != kesh_right_)                                                    \
            ::kesh_e2e::fail(::kesh_e2e::equality_failure_text(                           \
                                 kesh_left_, kesh_right_, ::kesh_e2e::format_message(__VA_ARGS__)), \
                             std::source_location::current());                            \
    } while (false)
