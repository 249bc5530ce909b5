// A suite program with fake cases, for the tests that need the program entry
// in a process of its own: its command line, its console, its interruption.
#include <windows.h>

#include <array>
#include <chrono>
#include <thread>

#include "base/cancel_handle.h"
#include "base/cleanup_registry.h"
#include "check/case_context.h"
#include "check/check.h"
#include "runner/program.h"

namespace {

using namespace kesh_e2e;

void plain() {}

void accented() { this_case().log("caf\xC3\xA9 \xE5\xA0\xB1\xE5\x91\x8A\n"); }

// Logs, then waits (at most a minute) for the run's cancel handle.
void waits_for_interrupt() {
    this_case().log("waiting for an interrupt\n");
    for (int i = 0; i < 6000 && !is_cancelled(this_case().limits().cancel); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    throw CaseInterrupted{};
}

// Takes no notice of the cancel handle; only a stop at once ends it early,
// and its last-resort cleanup says that it ran.
void ignores_interrupts() {
    const CleanupId id = register_cleanup(CleanupStage::remove_files, [] {
        // Straight to the handle: the program ends right after, with no flush.
        static const char text[] = "[last-resort cleanup]\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &written, nullptr);
    });
    this_case().log("waiting, deaf to interrupts\n");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    unregister_cleanup(id);
}

constexpr CaseEntry entry(std::string_view name, void (*function)()) {
    CaseEntry e;
    e.name = name;
    e.source_file = "tests/runner/suite_probe.cpp";
    e.start_line = e.end_line = 1;
    e.function = function;
    return e;
}

const std::array<CaseEntry, 4> probe_cases{{
    entry("plain", &plain),
    entry("caf\xC3\xA9_\xE5\xA0\xB1\xE5\x91\x8A", &accented),
    entry("waits_for_interrupt", &waits_for_interrupt),
    entry("ignores_interrupts", &ignores_interrupts),
}};

}  // namespace

// The default kesh is any program that exists, since the runner refuses one
// that does not; the fake cases never start it.
int main(int argc, char** argv) { return run_program(probe_cases, u8"C:/windows/system32/cmd.exe", argc, argv); }
