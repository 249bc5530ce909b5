// What stops a run from outside: one handle, raised once for the whole run,
// that every part of the suite can look at or wait on without consuming it.
#pragma once

namespace kesh_e2e {

#ifdef _WIN32
// A manual-reset event (a HANDLE); null when nothing can cancel.
using CancelHandle = void*;
inline constexpr CancelHandle no_cancel = nullptr;
#else
// A descriptor that becomes readable when raised; -1 when nothing can cancel.
using CancelHandle = int;
inline constexpr CancelHandle no_cancel = -1;
#endif

// True once `handle` has been raised; false for no_cancel. Never waits.
bool is_cancelled(CancelHandle handle) noexcept;

}  // namespace kesh_e2e
