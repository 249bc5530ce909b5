// The console's control events as the suite's interruptions. The system
// calls the handler on a thread it starts for each event, at any moment, so
// everything the handler touches lives as long as the process (it is never
// freed), and the handler writes with WriteFile rather than through a stream
// whose lock the interrupted code may hold.
#include "runner/interruption.h"

#include <windows.h>

#include <atomic>
#include <string_view>
#include <system_error>

#include "base/cleanup_registry.h"
#include "runner/console_events.h"
#include "runner/interruption_notice.h"

namespace kesh_e2e {
namespace {

// How long a close, log-off or shut-down event waits for the orderly stop
// before it runs the last-resort cleanups. Windows ends a console program
// about 5 seconds after such an event; what is left of those is for the
// cleanups.
constexpr DWORD orderly_stop_bound_ms = 3000;
constexpr DWORD close_event_bound_ms = 4500;

struct ConsoleInterrupts {
    HANDLE cancel = nullptr;    // manual-reset, raised by the first event of a watch
    HANDLE finished = nullptr;  // manual-reset, raised when the watch ends
    std::atomic<int> signal{0};
    std::atomic<bool> active{false};
};

// Set once, before the handler is registered, and never freed.
std::atomic<ConsoleInterrupts*> process_interrupts{nullptr};

ConsoleInterrupts& interrupts() {
    static ConsoleInterrupts* const state = [] {
        auto* made = new ConsoleInterrupts;
        made->cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        made->finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (made->cancel == nullptr || made->finished == nullptr)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "cannot create the events that carry an interruption");
        return made;
    }();
    return *state;
}

void say(std::string_view text) noexcept {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The signal that stands for a console event, or 0 for one the suite leaves alone.
int signal_for(DWORD event) noexcept {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: return sigint;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return sighup;
    default: return 0;
    }
}

[[noreturn]] void end_now(int signal) noexcept {
    // Not ExitProcess: that would notify the loaded libraries, whose locks a
    // thread stopped in the middle of a write may hold.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + signal));
    for (;;)
        Sleep(INFINITE);
}

[[noreturn]] void stop_at_once(ConsoleInterrupts& state) noexcept {
    say(stop_at_once_notice);
    run_registered_cleanups();
    end_now(state.signal.load());
}

// After a close, log-off or shut-down event the system ends the program as
// soon as the handler returns, so the handler returns only once the program
// is ending anyway: it waits for the orderly stop, then for the program to
// leave, and does the rest itself when either takes too long.
[[noreturn]] void hold_until_the_end(ConsoleInterrupts& state) noexcept {
    const ULONGLONG started = GetTickCount64();
    if (WaitForSingleObject(state.finished, orderly_stop_bound_ms) != WAIT_OBJECT_0)
        stop_at_once(state);
    // The watch is gone, every case has ended; the program is writing its
    // report and returning from main, which ends this thread too.
    const ULONGLONG spent = GetTickCount64() - started;
    if (spent < close_event_bound_ms)
        Sleep(static_cast<DWORD>(close_event_bound_ms - spent));
    end_now(state.signal.load());
}

bool take_event(ConsoleInterrupts& state, DWORD event) noexcept {
    const int signal = signal_for(event);
    if (signal == 0)
        return false;
    if (!state.active.load()) {
        // No run to stop: once the report is written a Ctrl-C changes
        // nothing (as the blocked signals on POSIX), and a closing console
        // may end the program as it would by default.
        return signal == sigint;
    }
    int expected = 0;
    if (!state.signal.compare_exchange_strong(expected, signal))
        stop_at_once(state);
    say(first_interruption_notice(signal));
    SetEvent(state.cancel);
    if (signal == sighup)
        hold_until_the_end(state);
    return true;
}

BOOL WINAPI console_handler(DWORD event) {
    ConsoleInterrupts* state = process_interrupts.load();
    return state != nullptr && take_event(*state, event) ? TRUE : FALSE;
}

}  // namespace

// The state lives in the process, not here: the console's handler may run on
// its thread at any moment, even while a watch is being destroyed.
struct InterruptWatch::State {};

InterruptWatch::InterruptWatch() {
    ConsoleInterrupts& state = interrupts();
    ResetEvent(state.cancel);
    ResetEvent(state.finished);
    state.signal.store(0);
    state.active.store(true);
    process_interrupts.store(&state);
    // Registered once and never removed: an event after the watch has ended
    // must find the handler, not the default that ends the program.
    static const DWORD registration_error = SetConsoleCtrlHandler(console_handler, TRUE) ? 0 : GetLastError();
    if (registration_error != 0) {
        state.active.store(false);
        throw std::system_error(static_cast<int>(registration_error), std::system_category(),
                                "cannot receive the console's Ctrl-C and close events");
    }
}

InterruptWatch::~InterruptWatch() {
    ConsoleInterrupts& state = interrupts();
    state.active.store(false);
    SetEvent(state.finished);
}

CancelHandle InterruptWatch::cancel_handle() const noexcept { return interrupts().cancel; }

int InterruptWatch::signal_number() noexcept { return interrupts().signal.load(); }

// The system starts a thread for every console event, so one is always there.
bool InterruptWatch::watching() const noexcept { return true; }

bool take_console_event(unsigned long event) noexcept { return take_event(interrupts(), event); }

}  // namespace kesh_e2e
