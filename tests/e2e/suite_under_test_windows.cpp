// The processes that the tools announced, on Windows: each held by a process
// handle, which keeps its pid from passing to another process, and checked
// against its creation time; killed with TerminateProcess.
#include "tests/e2e/suite_under_test.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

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

class HandleHold final : public HeldProcess {
public:
    explicit HandleHold(UniqueHandle process) : process_(std::move(process)) {}

    bool wait_ended(std::optional<std::chrono::milliseconds> limit) override {
        const DWORD wait = limit ? static_cast<DWORD>(std::max<long long>(limit->count(), 0)) : INFINITE;
        return WaitForSingleObject(process_.get(), wait) == WAIT_OBJECT_0;
    }

    void kill() override { TerminateProcess(process_.get(), killed_by_test); }

    std::string state() const override { return {}; }

private:
    UniqueHandle process_;
};

}  // namespace

std::unique_ptr<HeldProcess> hold_if_running(const Marker& marker) {
    UniqueHandle process = open_if_running(marker);
    if (!process)
        return nullptr;
    return std::make_unique<HandleHold>(std::move(process));
}

}  // namespace kesh_e2e::e2e
