/*
 * Takes the program from its arguments to its exit status. Usage errors, help and listing return
 * early, before any case runs. Otherwise the selected cases run, with each result going to the
 * console report as it arrives. Only then are stray processes collected, the counts completed and
 * the closing report written. The JUnit file and the check of standard output come last, and
 * either can still turn a passed run into a failed one.
 */
#include "suite/runner.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "hook/orphans.h"
#include "suite/interruption.h"
#include "suite/junit_report.h"
#include "suite/options.h"
#include "suite/report.h"
#include "suite/scheduler.h"
#include "suite/selection.h"

namespace kesh_e2e {
namespace {

// Quiet leaves only the names, one to a line; otherwise a total such as "2 tests, 0 benchmarks"
// follows.
void print_list(const Selection& selection, bool quiet, std::ostream& out) {
    for (const CaseEntry* entry : selection.cases)
        out << entry->name << ": test\n";
    if (!quiet)
        out << "\n" << count_of(selection.cases.size(), "test") << ", 0 benchmarks\n";
}

}  // namespace

int run_suite(CaseTable table, std::string_view program, std::span<const std::string_view> args, RunnerIo io) {
    auto parsed = parse_options(args);
    if (auto* error = std::get_if<UsageError>(&parsed)) {
        io.err << "error: " << error->message << "\n\n" << usage_text(program);
        io.err.flush();
        return exit_failure;
    }
    // A reference into parsed, which must therefore stay alive and unchanged for the rest of the
    // function.
    const RunnerOptions& options = std::get<RunnerOptions>(parsed);
    if (options.help) {
        io.out << usage_text(program);
        return exit_success;
    }

    const Selection selection = select_cases(table, options.filters, options.skips, options.exact);
    if (options.list) {
        print_list(selection, options.quiet, io.out);
        return exit_success;
    }

    const bool color = options.color == ColorChoice::always ||
                       (options.color == ColorChoice::automatic && io.out_is_terminal);
    ConsoleReport report(io.out, ReportStyle{color, options.quiet});

    // An empty selection still gets one thread, as max(1, 0) is 1. A thread count from the options
    // is used as given.
    ScheduleSettings settings;
    // Cases spend their time waiting for the tool, so by default they all run at once.
    settings.threads = options.threads.value_or(
        static_cast<unsigned>(std::max<std::size_t>(1, selection.cases.size())));
    settings.limits.timeout = options.timeout;
    if (options.nocapture)
        settings.live_output = &io.out;

    // Declared outside the block because stop_starting refers to this pointer during the run and
    // the exit status reads it at the end. It stays null when the process is not taken over.
    std::unique_ptr<InterruptWatch> interrupts;
    if (io.take_over_process) {
        interrupts = std::make_unique<InterruptWatch>();
        settings.limits.cancel_fd = interrupts->cancel_fd();
        settings.stop_starting = [&interrupts] { return interrupts->signal_number() != 0; };
        adopt_orphans();
    }

    // The wall clock dates the run for the JUnit report. The duration comes from the steady clock,
    // which clock adjustments do not affect.
    const auto wall_started = std::chrono::system_clock::now();
    const auto started = std::chrono::steady_clock::now();
    report.begin(selection.cases.size());
    std::vector<CaseResult> results =
        run_cases(selection.cases, settings, [&](const CaseResult& result) { report.case_finished(result); });
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // Every tool run collected what it left; what is found now escaped that.
    const std::vector<Leftover> found = collect_all_leftovers();
    std::vector<std::string> strays;
    for (const Leftover& stray : found) {
        std::string text = "process " + std::to_string(stray.pid) + " (" + stray.command_line +
                           ") was still running after every case had ended; ";
        text += stray.problem.empty() ? "it was killed" : "it could not be killed: " + stray.problem;
        strays.push_back(std::move(text));
    }

    Tally counts = tally(results, selection.filtered_out, selection.cases.size());
    // A stray that was killed is reported but does not fail the run; one that could not be killed
    // counts as a leftover and does. This must come before finish and passed, which both read the
    // counts.
    for (const Leftover& stray : found)
        if (!stray.problem.empty())
            ++counts.leftovers;
    report.finish(results, counts, elapsed, strays);

    int status = passed(counts) ? exit_success : exit_failure;
    // Written after the console report, so a bad path costs the file and the exit status but not
    // the results on screen.
    if (options.junit_path) {
        try {
            write_report_file(*options.junit_path,
                                  junit_xml(selection.cases, results, JunitRun{"kesh-e2e", wall_started, elapsed}));
        } catch (const std::exception& error) {
            io.err << "error: could not write the JUnit report: " << error.what()
                   << "\nCheck that the directory exists and is writable, or choose another --junit path.\n";
            status = exit_failure;
        }
    }
    // Buffered output can fail as late as this flush, so the stream's state is tested only after
    // it.
    io.out.flush();
    if (!io.out) {
        io.err << "error: the report could not be written to standard output; the run counts as failed. "
                  "Check where standard output goes (a full disk, a closed pipe).\n";
        status = exit_failure;
    }
    // A signal overrides any other status, following the shell convention: SIGINT, number 2, gives
    // 130.
    if (interrupts && interrupts->signal_number() != 0)
        return 128 + interrupts->signal_number();
    return status;
}

}  // namespace kesh_e2e
