// run_command's contract, one table for every system: what the stand-in tool
// does, and what the run must report. The same rows run against the POSIX
// and the Windows implementation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/run_command.h"
#include "process/transcript.h"
#include "tests/process/contract_support.h"

namespace kesh_e2e {
namespace {

using namespace std::chrono_literals;

// Binary input: NULs, CR LF, a lone CR, Ctrl-Z, bytes that are no UTF-8,
// and more than a pipe holds.
std::string binary_input() {
    // The length is given because the text holds a NUL, at which a plain literal would end after
    // one byte. The literal is split before the e, which would otherwise be read as another hex
    // digit of \x1a.
    std::string input("a\0b\r\nc\rd\x1a" "e\xff\xfe\n", 13);
    // Doubling takes the 13 bytes to 425,984, the first size in the series that reaches 300,000.
    while (input.size() < 300'000)
        input += input;
    return input;
}

// What a stream of `size` bytes of the pattern verb should leave: its
// first `head` bytes and its last `tail` bytes (all of it when it fits).
std::string pattern_kept(std::size_t size, OutputBounds keep) {
    // Bytes are computed from their position in the whole stream, as the tool does. For 3,000,017
    // bytes kept as 100,000 and 70,001, the tail starts at offset 2,930,016, whose byte is 93, so
    // a tail shifted by one byte would not match.
    std::string kept;
    auto append = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            kept += static_cast<char>(i % 251);
    };
    if (size <= keep.head + keep.tail) {
        append(0, size);
    } else {
        append(0, keep.head);
        append(size - keep.tail, size);
    }
    return kept;
}

// while_running waits for a file that the tool makes, so a row using it must pass {started} among
// its arguments.
enum class Cancel { none, before_start, while_running };
// any leaves stdout unchecked, for rows where it holds a pid that no table can predict.
enum class Output { any, input_back, exact, pattern };

struct ContractRow {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::chrono::milliseconds timeout;
    Cancel cancel;
    OutputBounds keep;
    // What the run must report.
    RunEnd end;
    std::optional<int> code;  // nullopt: as this system words a tool that its run stopped
    Output output;
    std::string expected_output;  // with Output::exact
    bool input_closed_early;
    bool leaves_one;  // the tool leaves one process behind, which the run names and ends
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name on failure, not a
// dump of the struct's bytes.
void PrintTo(const ContractRow& row, std::ostream* out) { *out << row.name; }

class RunContract : public testing::TestWithParam<ContractRow> {};

TEST_P(RunContract, ReportsWhatTheToolDid) {
    const ContractRow& row = GetParam();
    // The static makes the call happen once per process, before the first row that runs, even when
    // a filter selects a single row.
    static const bool taking_in = (test::take_in_orphans(), true);
    (void)taking_in;
    RunLimits limits;
    limits.timeout = row.timeout;
    limits.keep = row.keep;
    test::TestCancel cancel;
    if (row.cancel != Cancel::none)
        limits.cancel = cancel.handle();
    // Raised before run_command is called, so nothing may start. The row expects empty output,
    // whereas a hang that had started would have printed its pid.
    if (row.cancel == Cancel::before_start)
        cancel.raise();
    // The tool makes this file once it runs, and the cancel comes then,
    // whatever the speed of either.
    const std::filesystem::path started =
        std::filesystem::temp_directory_path() / ("kesh-e2e-started-" + test::unique_to_this_run(row.name));
    std::vector<std::string> args = row.args;
    for (std::string& arg : args)
        if (arg == "{started}")
            arg = started.string();
    std::thread interrupter;
    if (row.cancel == Cancel::while_running)
        interrupter = std::thread([&] {
            // Waits up to 6000 times 10 ms, about a minute, and then raises the cancel anyway, so
            // a tool that never makes the file cannot keep the run waiting. The helper prints its
            // pid before it makes the file, so a cancelled run still has a pid to check.
            for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i)
                std::this_thread::sleep_for(10ms);
            cancel.raise();
        });
    Command command = test::stand_in(args);
    // Ties a leftover to its run where nothing else would.
    command.set_env("KESH_TEST_RUN", test::unique_to_this_run(row.name));
    const RunResult r = run_command(command, row.input, limits);
    // The thread uses cancel and started, so it must be finished before the file is removed and
    // the handle goes away.
    if (interrupter.joinable())
        interrupter.join();
    std::error_code ignored;
    std::filesystem::remove(started, ignored);
    SCOPED_TRACE("stdout: " + r.out.bytes.substr(0, 200) + "\nstderr: " + r.err.bytes.substr(0, 200));

    EXPECT_EQ(r.end, row.end);
    const test::StoppedTool stopped = test::stopped_tool();
    EXPECT_EQ(r.code, row.code.value_or(stopped.code));
    // A row that names a code expects no signal, even for the run that never started. Without a
    // code, both values come from stopped_tool, since a signal ends the tool on POSIX and a job's
    // exit code does on Windows.
    EXPECT_EQ(r.signal, row.code ? 0 : stopped.signal);
    EXPECT_EQ(r.input_closed_early, row.input_closed_early);
    if (row.timeout > 0ms && (row.end == RunEnd::timed_out || row.end == RunEnd::outputs_held)) {
        EXPECT_GE(r.elapsed, row.timeout);
    }
    switch (row.output) {
    case Output::any:
        break;
    case Output::input_back:
        EXPECT_EQ(r.out.total, row.input.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
        // binary data.
        EXPECT_TRUE(r.out.bytes == row.input) << "the output differs from the input";
        EXPECT_EQ(r.err.total, 0u);
        break;
    case Output::exact:
        EXPECT_EQ(r.out.bytes, row.expected_output);
        break;
    case Output::pattern: {
        const std::size_t size = std::strtoull(row.args.at(1).c_str(), nullptr, 10);
        const std::string want = pattern_kept(size, row.keep);
        for (const CapturedOutput* stream : {&r.out, &r.err}) {
            EXPECT_EQ(stream->total, size);
            EXPECT_TRUE(stream->bytes == want) << "kept " << stream->bytes.size() << " bytes, not the expected "
                                               << want.size();
            EXPECT_EQ(stream->cut(), size > row.keep.head + row.keep.tail);
            // The cut sits where the head ends, or at the end of the bytes when nothing was
            // dropped: 100,000 for the row of 3,000,017 bytes and 99,999 for the one that fits.
            EXPECT_EQ(stream->cut_at, stream->cut() ? row.keep.head : stream->bytes.size());
        }
        break;
    }
    }

    // The helper writes "pid 1234" for itself when it hangs and for the process it leaves behind
    // otherwise. 0 stands for no pid found, which the assertions below reject before the number is
    // used.
    const auto at = r.out.bytes.find("pid ");
    const ProcessId named =
        at == std::string::npos ? 0 : static_cast<ProcessId>(std::strtoul(r.out.bytes.c_str() + at + 4, nullptr, 10));
    if (row.end != RunEnd::not_started && row.args.front() == "hang") {
        ASSERT_NE(named, ProcessId{0});
        EXPECT_TRUE(test::process_ended_within(named, 5s)) << "the tool " << named << " outlived its run";
    }
    if (!row.leaves_one) {
        EXPECT_TRUE(r.leftovers.empty()) << describe_leftovers(r.leftovers);
        return;
    }
    ASSERT_NE(named, ProcessId{0});
    // Has to be fatal, because the checks after it index the first leftover.
    ASSERT_EQ(r.leftovers.size(), 1u) << describe_leftovers(r.leftovers);
    EXPECT_EQ(r.leftovers[0].pid, named);
    EXPECT_EQ(r.leftovers[0].problem, "");
    // The process left behind is a fork that never executes another program, so it still shows the
    // tool's own command line.
    EXPECT_NE(r.leftovers[0].command_line.find("helper"), std::string::npos) << r.leftovers[0].command_line;
    EXPECT_TRUE(test::process_ended_within(named, 5s)) << "process " << named << " outlived the run";
}

// These bounds must together cover the 425,984 bytes of binary_input, because the echo row expects
// its input back uncut.
const OutputBounds default_keep{};

// Row names become test names, so they must be unique and use only letters, digits and
// underscores. The 4,000,000 byte input is more than a pipe usually holds, so the writer is still
// busy when the tool closes its end. In the last row the tool exits with 0 at once while its
// orphan sleeps for 600 s with the outputs open, so the 3 s limit ends the run as outputs_held,
// not timed_out.
INSTANTIATE_TEST_SUITE_P(
    Table, RunContract,
    testing::Values(
        ContractRow{"exit_code_comes_back", {"exit", "3"}, "", 0ms, Cancel::none, default_keep, RunEnd::exited, 3,
                    Output::exact, "", false, false},
        ContractRow{"large_exit_code", {"exit", "255"}, "", 0ms, Cancel::none, default_keep, RunEnd::exited, 255,
                    Output::exact, "", false, false},
        ContractRow{"zero_exit_code", {"exit", "0"}, "", 0ms, Cancel::none, default_keep, RunEnd::exited, 0,
                    Output::exact, "", false, false},
        ContractRow{"binary_input_comes_back_byte_for_byte", {"echo"}, binary_input(), 0ms, Cancel::none,
                    default_keep, RunEnd::exited, 0, Output::input_back, "", false, false},
        ContractRow{"empty_input_is_an_end_of_file", {"echo"}, "", 0ms, Cancel::none, default_keep, RunEnd::exited,
                    0, Output::input_back, "", false, false},
        ContractRow{"input_closed_unread_ends_the_input", {"close-stdin"}, std::string(4'000'000, 'x'), 0ms,
                    Cancel::none, default_keep, RunEnd::exited, 0, Output::exact, "done", true, false},
        ContractRow{"outputs_keep_head_and_tail_at_odd_bounds", {"pattern", "3000017"}, "", 0ms, Cancel::none,
                    OutputBounds{100'000, 70'001}, RunEnd::exited, 0, Output::pattern, "", false, false},
        ContractRow{"outputs_that_fit_are_kept_whole", {"pattern", "99999"}, "", 0ms, Cancel::none,
                    OutputBounds{100'000, 70'000}, RunEnd::exited, 0, Output::pattern, "", false, false},
        ContractRow{"time_limit_stops_a_hang", {"hang"}, "", 300ms, Cancel::none, default_keep, RunEnd::timed_out,
                    std::nullopt, Output::any, "", false, false},
        ContractRow{"cancel_stops_a_running_tool", {"hang", "{started}"}, "", 0ms, Cancel::while_running, default_keep,
                    RunEnd::cancelled, std::nullopt, Output::any, "", false, false},
        ContractRow{"raised_cancel_starts_nothing", {"hang"}, "", 0ms, Cancel::before_start, default_keep,
                    RunEnd::not_started, -1, Output::exact, "", false, false},
        ContractRow{"process_left_behind_is_named_and_ended", {"leave-behind"}, "", 0ms, Cancel::none,
                    default_keep, RunEnd::exited, 0, Output::any, "", false, true},
        ContractRow{"process_holding_the_outputs_ends_the_run_at_the_limit", {"leave-holding-outputs"}, "", 3s,
                    Cancel::none, default_keep, RunEnd::outputs_held, 0, Output::any, "", false, true}),
    [](const testing::TestParamInfo<ContractRow>& info) { return std::string(info.param.name); });

TEST(RunContract, MissingProgramIsASpawnErrorThatNamesIt) {
    Command command = test::stand_in({"exit", "0"});
    // Only the file name changes, so the directory still exists and the missing program is the
    // sole reason to fail.
    command.program = command.program.parent_path() / "no-such-program";
    try {
        run_command(command, "input");
        FAIL() << "a missing program started";
    } catch (const RunError& error) {
        // Any other exception type escapes the handler, and GoogleTest reports that as a failure
        // too.
        EXPECT_EQ(error.step(), RunStep::spawn);
        const std::string what = error.what();
        EXPECT_NE(what.find("cannot start"), std::string::npos) << what;
        EXPECT_NE(what.find("no-such-program"), std::string::npos) << what;
    }
}

}  // namespace
}  // namespace kesh_e2e
