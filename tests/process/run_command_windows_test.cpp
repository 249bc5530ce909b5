// run_command on Windows, against kesh_windows_helper (windows_helper.cpp),
// which lives beside this test program.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_handle.h"
#include "process/run_command.h"
#include "process/transcript.h"

namespace kesh_e2e {
namespace {

using namespace std::chrono_literals;

std::filesystem::path helper() {
    // The buffer has one element more than the call may fill and starts zeroed, so the path ends
    // in a NUL even when it is cut at MAX_PATH.
    wchar_t self[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / L"kesh_windows_helper.exe";
}

Command helper_command(std::vector<std::string> args) {
    Command command;
    command.program = helper();
    command.args = std::move(args);
    return command;
}

// The same pattern as the helper's flood.
char flood_byte(int stream, std::uint64_t at) {
    // Without the at / 251 term the bytes would repeat every 256, and a lost block of 256 would go
    // unnoticed. The stream number shifts the values, so swapped outputs show too. Stream 1 starts
    // with 1, and at offset 251 it has (1757 + 1 + 1) % 256 = 223.
    return static_cast<char>((at * 7 + at / 251 + static_cast<unsigned>(stream)) % 256);
}

// `from` is an offset in the whole stream, so a tail can be built without making the bytes before
// it.
std::string flood_bytes(int stream, std::uint64_t from, std::uint64_t count) {
    std::string bytes(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i) bytes[i] = flood_byte(stream, from + i);
    return bytes;
}

// Manual reset, so a wait on the event leaves it set. The caller must check valid(), since
// creation can fail.
UniqueHandle manual_event(bool inheritable, bool set, const wchar_t* name = nullptr) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable};
    return UniqueHandle(CreateEventW(&attributes, TRUE, set, name));
}

// One exit code in three forms: the argument for the helper, the int that RunResult holds, and the
// transcript's words. Codes above INT_MAX are negative as int, so 0xFFFFFFFF is -1 in `code`.
struct ExitRow {
    const char* name;
    const char* code_argument;
    int code;
    const char* shown;  // how the transcript words it
};

void PrintTo(const ExitRow& row, std::ostream* out) { *out << row.name; }

class ExitCodes : public testing::TestWithParam<ExitRow> {};

TEST_P(ExitCodes, PassThroughAndReadInTheTranscript) {
    const ExitRow& row = GetParam();
    const Command command = helper_command({"exit", row.code_argument});
    const RunResult r = run_command(command, "");
    EXPECT_EQ(r.end, RunEnd::exited);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(r.leftovers.empty());
    const std::string text = transcript(command, "", RunLimits{}, &r);
    // The trailing " (after" pins the end of the number. Without it "exit code 3" would also match
    // "exit code 3221225477".
    EXPECT_NE(text.find(std::string("ended: ") + row.shown + " (after"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitCodes,
    testing::Values(ExitRow{"zero", "0", 0, "exit code 0"}, ExitRow{"small", "3", 3, "exit code 3"},
                    ExitRow{"access_violation", "0xC0000005", static_cast<int>(0xC0000005u),
                            "exit code 3221225477 (0xC0000005)"},
                    ExitRow{"all_bits", "0xFFFFFFFF", -1, "exit code 4294967295 (0xFFFFFFFF)"}),
    [](const testing::TestParamInfo<ExitRow>& info) { return std::string(info.param.name); });

struct FloodRow {
    const char* name;
    OutputBounds keep;
};

void PrintTo(const FloodRow& row, std::ostream* out) { *out << row.name; }

class Floods : public testing::TestWithParam<FloodRow> {};

// Both outputs flooded while the input floods the other way: no deadlock,
// every byte counted, the kept head and tail exactly the stream's.
TEST_P(Floods, AreDrainedCountedAndCutExactly) {
    const FloodRow& row = GetParam();
    constexpr std::uint64_t bytes = 20'000'000;
    // The helper is told this size and reports a different count through its exit code, which the
    // check of r.code relies on.
    const std::string input(20'000'000, 'i');
    RunLimits limits;
    limits.keep = row.keep;
    const RunResult r =
        run_command(helper_command({"flood", std::to_string(bytes), std::to_string(input.size())}), input, limits);
    EXPECT_EQ(r.end, RunEnd::exited);
    EXPECT_EQ(r.code, 0) << "the helper did not read exactly the input";
    EXPECT_FALSE(r.input_closed_early);
    // Numbers the outputs as flood_byte does: 1 for stdout, 2 for stderr. The loop must visit them
    // in that order.
    int stream = 1;
    for (const CapturedOutput* output : {&r.out, &r.err}) {
        SCOPED_TRACE(stream == 1 ? "stdout" : "stderr");
        EXPECT_EQ(output->total, bytes);
        // The kept size is exactly head plus tail because the stream is longer than both together.
        // This is an ASSERT because the substr calls below throw when fewer than `head` bytes were
        // kept.
        ASSERT_EQ(output->bytes.size(), row.keep.head + row.keep.tail);
        ASSERT_EQ(output->cut_at, row.keep.head);
        // Compared inside EXPECT_TRUE so that a failure prints a short message and not the kept
        // bytes.
        EXPECT_TRUE(output->bytes.substr(0, row.keep.head) == flood_bytes(stream, 0, row.keep.head))
            << "the head differs";
        EXPECT_TRUE(output->bytes.substr(row.keep.head) == flood_bytes(stream, bytes - row.keep.tail, row.keep.tail))
            << "the tail differs";
        ++stream;
    }
}

// With odd_bounds the expected tail starts at offset 20,000,000 - 777 = 19,999,223. With head_only
// both sides of the tail comparison are empty, so any byte kept past the head fails the size
// check.
INSTANTIATE_TEST_SUITE_P(
    Table, Floods,
    testing::Values(FloodRow{"default_bounds", OutputBounds{}},
                    // Bounds that no read size divides: reads wrap around the ring.
                    FloodRow{"odd_bounds", OutputBounds{1000, 777}}, FloodRow{"head_only", OutputBounds{4096, 0}}),
    [](const testing::TestParamInfo<FloodRow>& info) { return std::string(info.param.name); });

TEST(RunCommandWindows, TimeLimitStopsASleeper) {
    RunLimits limits;
    limits.timeout = 300ms;
    const Command command = helper_command({"sleep"});
    const RunResult r = run_command(command, "", limits);
    EXPECT_EQ(r.end, RunEnd::timed_out);
    EXPECT_TRUE(r.leftovers.empty()) << describe_leftovers(r.leftovers);
    // The transcript takes the limit's length from `limits`, so it must get the same ones as the
    // run.
    const std::string text = transcript(command, "", limits, &r);
    EXPECT_NE(text.find("did not finish within the time limit of 300ms, so its job was terminated"),
              std::string::npos)
        << text;
}

// Runs the helper twice with the same handle value: first through a plain CreateProcessW that lets
// handles through, where it must find the event, then through run_command, where it must not.
TEST(RunCommandWindows, ChildInheritsNoHandleButItsStandardOnes) {
    // An inheritable, set event: the helper exits 1 when it finds it.
    const UniqueHandle event = manual_event(true, true);
    ASSERT_TRUE(event.valid());
    // An inherited handle has the same value in the child, so the number can be passed as text.
    // Its digits are ASCII, which makes the widening by character below correct.
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));

    // The check itself finds a handle that does come through.
    std::wstring line = L"\"" + helper().wstring() + L"\" check-handle " + std::wstring(value.begin(), value.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write to its command line, hence the mutable line.data(). The TRUE lets
    // every inheritable handle of this process through.
    ASSERT_TRUE(CreateProcessW(helper().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &startup, &info));
    const UniqueHandle control(info.hProcess);
    CloseHandle(info.hThread);
    // An ASSERT, since the exit code of a process that still runs would read as STILL_ACTIVE.
    ASSERT_EQ(WaitForSingleObject(control.get(), 60'000), WAIT_OBJECT_0);
    DWORD control_code = 0;
    GetExitCodeProcess(control.get(), &control_code);
    ASSERT_EQ(control_code, 1u) << "the helper cannot see an inherited event, so the check below proves nothing";

    // `event` is still open here, so a child that inherited it would find it under this value.
    const RunResult r = run_command(helper_command({"check-handle", value}), "");
    EXPECT_EQ(r.end, RunEnd::exited);
    EXPECT_EQ(r.code, 0) << "the test's inheritable event reached the tool";
}

}  // namespace
}  // namespace kesh_e2e
