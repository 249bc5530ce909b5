// Whether the tests are built for Windows: a test picks the row that says
// what differs there, instead of a conditional of its own.
#pragma once

namespace kesh_e2e::test {

#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

}  // namespace kesh_e2e::test
