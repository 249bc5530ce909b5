// The processes that the tools announced, on Windows: each held by a process
// handle, which keeps its pid from passing to another process, and checked
// against its creation time; killed with TerminateProcess.
#include "tests/e2e/suite_under_test.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/unique_handle.h"

namespace kesh_e2e::e2e {
namespace {

// The exit code of an announced process that a test ends.
constexpr UINT killed_by_test = 137;

// A handle to the announced process while it runs; none once it has ended
// or its pid belongs to another process now.
UniqueHandle open_if_running(const Marker& marker) {
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                     static_cast<DWORD>(marker.pid)));
    if (!process)
        return process;  // gone
    // Checked after the handle is open: from then on the pid cannot pass to
    // another process unnoticed.
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
        return UniqueHandle();
    const std::uint64_t creation = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    if (std::to_string(creation) != marker.start_time || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0)
        return UniqueHandle();
    return process;
}

// Far more than a terminated process needs to finish dying, far less than
// the ten minutes a hanging faulty-kesh waits before it gives up by itself.
constexpr std::chrono::seconds dying_allowance{60};

}  // namespace

// ---- Markers ----

Markers::Markers() : dir_(ScratchHome::create()) {}

Markers::~Markers() {
    try {
        for (const Marker& marker : read())
            if (const UniqueHandle process = open_if_running(marker))
                TerminateProcess(process.get(), killed_by_test);
    } catch (...) {
        // Only a test that already failed gets here with a broken directory.
    }
}

void Markers::wait_until_ended(std::string_view role) const {
    for (const Marker& marker : read())
        if (marker.role == role)
            if (const UniqueHandle process = open_if_running(marker))
                WaitForSingleObject(process.get(), INFINITE);
}

std::vector<std::string> Markers::survivors() const {
    std::vector<std::string> found;
    const auto give_up = std::chrono::steady_clock::now() + dying_allowance;
    for (const Marker& marker : read()) {
        const UniqueHandle process = open_if_running(marker);
        if (!process)
            continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<long long>(left.count(), 0))) ==
            WAIT_OBJECT_0)
            continue;  // it finished dying
        found.push_back("pid " + std::to_string(marker.pid) + " (" + marker.role + ") still runs");
        TerminateProcess(process.get(), killed_by_test);
    }
    return found;
}

}  // namespace kesh_e2e::e2e
