#include "runner/runner.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process/orphans.h"
#include "runner/console_report.h"
#include "runner/interruption.h"
#include "runner/junit_report.h"
#include "runner/options.h"
#include "runner/reporter.h"
#include "runner/scheduler.h"
#include "runner/selection.h"

namespace kesh_e2e {
namespace {

void print_list(const Selection& selection, bool quiet, std::ostream& out) {
    for (const CaseEntry* entry : selection.cases)
        out << entry->name << ": test\n";
    if (!quiet)
        out << "\n" << count_of(selection.cases.size(), "test") << ", 0 benchmarks\n";
}

// Every tool run collected what it left; what is found once all cases have
// ended escaped that. One line each; an unkillable one fails the run.
std::vector<std::string> collect_strays(Tally& counts) {
    std::vector<std::string> strays;
    for (const Leftover& stray : collect_all_leftovers()) {
        std::string text = "process " + std::to_string(stray.pid) + " (" + stray.command_line +
                           ") was still running after every case had ended; ";
        text += stray.problem.empty() ? "it was killed" : "it could not be killed: " + stray.problem;
        if (!stray.problem.empty())
            ++counts.leftovers;
        strays.push_back(std::move(text));
    }
    return strays;
}

}  // namespace

SuiteOutcome run_suite(CaseTable table, const std::filesystem::path& tool, std::string_view program,
                       std::span<const std::string_view> args, RunnerIo io) {
    auto parsed = parse_options(args);
    if (auto* error = std::get_if<UsageError>(&parsed)) {
        io.err << "error: " << error->message << "\n\n" << usage_text(program);
        io.err.flush();
        return {SuiteEnd::bad_command_line};
    }
    const RunnerOptions& options = std::get<RunnerOptions>(parsed);
    if (options.help) {
        io.out << usage_text(program);
        return {SuiteEnd::passed};
    }

    const Selection selection = select_cases(table, options.filters, options.skips, options.exact);
    if (options.list) {
        print_list(selection, options.quiet, io.out);
        return {SuiteEnd::passed};
    }

    const bool color = options.color == ColorChoice::always ||
                       (options.color == ColorChoice::automatic && io.out_is_terminal);
    // The report and, under --nocapture, the cases' live output share the stream.
    SharedOutput out(io.out);
    Reporters reporters;
    if (options.quiet)
        reporters.add(std::make_unique<TerseReporter>(out, color));
    else
        reporters.add(std::make_unique<PrettyReporter>(out, color));
    if (options.junit_path)
        reporters.add(std::make_unique<JunitReporter>(*options.junit_path));

    ScheduleSettings settings;
    // Cases spend their time waiting for the tool, so by default they all run at once.
    settings.threads = options.threads.value_or(
        static_cast<unsigned>(std::max<std::size_t>(1, selection.cases.size())));
    settings.cases.tool = tool;
    settings.cases.limits.timeout = options.timeout;
    if (options.nocapture)
        settings.cases.live_output = &out;

    std::unique_ptr<InterruptWatch> interrupts;
    if (io.take_over_process) {
        interrupts = std::make_unique<InterruptWatch>();
        settings.cases.limits.cancel_fd = interrupts->cancel_fd();
        settings.stop_starting = [&interrupts] { return interrupts->signal_number() != 0; };
        adopt_orphans();
    }

    const auto started = std::chrono::steady_clock::now();
    reporters.run_started({selection.cases, selection.filtered_out, tool, std::chrono::system_clock::now()});
    const std::vector<CaseResult> results = run_cases(
        selection.cases, settings,
        {[&](const CaseEntry& entry) { reporters.case_started(entry); },
         [&](const CaseResult& result) { reporters.case_finished(result); }});
    const auto elapsed = std::chrono::steady_clock::now() - started;

    Tally counts = tally(results, selection.filtered_out, selection.cases.size());
    std::vector<std::string> strays = collect_strays(counts);
    reporters.run_finished({results, counts, elapsed, std::move(strays)});

    SuiteOutcome outcome{passed(counts) ? SuiteEnd::passed : SuiteEnd::failed};
    if (const std::string problem = reporters.problem(); !problem.empty()) {
        io.err << "error: " << problem << "\nThe run counts as failed.\n";
        outcome.end = SuiteEnd::failed;
    }
    if (interrupts && interrupts->signal_number() != 0)
        outcome = {SuiteEnd::interrupted, interrupts->signal_number()};
    return outcome;
}

}  // namespace kesh_e2e
