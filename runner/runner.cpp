#include "runner/runner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <variant>
#include <string>
#include <vector>

#include "base/platform.h"
#include "base/utf8.h"
#include "process/orphans.h"
#include "runner/console_report.h"
#include "runner/interruption.h"
#include "runner/jail_state.h"
#include "runner/json_report.h"
#include "runner/junit_report.h"
#include "runner/options.h"
#include "runner/program.h"
#include "runner/program_file.h"
#include "runner/repeated_runs.h"
#include "runner/reporter.h"
#include "runner/scheduler.h"
#include "runner/selection.h"
#include "runner/tool_path.h"

namespace kesh_e2e {
namespace {

void print_list(const Selection& selection, ReportFormat format, std::ostream& out) {
    if (format == ReportFormat::json) {
        out << json_listing(selection);
        return;
    }
    for (const CaseEntry* entry : selection.cases)
        out << entry->name << ": test\n";
    if (format == ReportFormat::pretty)
        out << "\n" << count_of(selection.cases.size(), "test") << ", 0 benchmarks\n";
}

// "no case matches the filters 'a', 'b' with --skip 'c'", for --no-tests.
std::string no_case_selected(const RunnerOptions& options) {
    auto quoted = [](const std::vector<std::string>& patterns) {
        std::string text;
        for (const std::string& pattern : patterns)
            text += (text.empty() ? "'" : ", '") + escape_for_terminal(pattern, LineBreaks::escape) + "'";
        return text;
    };
    std::string text;
    if (!options.filters.empty()) {
        text = std::string("no case matches") + (options.exact ? " exactly" : "") + " the filters " +
               quoted(options.filters);
        if (!options.skips.empty())
            text += " with --skip " + quoted(options.skips);
    } else if (!options.skips.empty()) {
        text = "no case is left once --skip " + quoted(options.skips) + " leaves out the rest";
    } else {
        return "the suite holds no case";
    }
    return text + "; '--list' shows the cases";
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
        else
            ++counts.strays_killed;
        strays.push_back(std::move(text));
    }
    return strays;
}

// A seed for the stress checks' schedule when none is given: another each
// run, from the clock alone where the system offers no random source. Kept
// to twelve digits, to be read off a report and typed back.
std::uint64_t fresh_seed() {
    auto seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    try {
        std::random_device device;
        seed ^= (std::uint64_t{device()} << 32) ^ device();
    } catch (const std::exception&) {
    }
    return seed % 1'000'000'000'000ULL;
}

// Says `line` as an error on `err` and ends the run as `end`, before any case.
SuiteOutcome refuse(std::ostream& err, const std::string& line, SuiteEnd end) {
    err << "error: " << line << "\n";
    err.flush();
    return {end, 0, {}};
}

// What a run is set to do once its command line is read: which cases, which
// tool, in which jail.
struct RunPlan {
    const Selection& selection;
    std::filesystem::path tool;
    JailState jail;
};

// The tool and the jail for `selection`, and a word on an empty selection; or
// how the run ends before any case starts.
std::variant<RunPlan, SuiteOutcome> plan_run(const RunnerOptions& options, const Selection& selection,
                                             const std::filesystem::path& default_tool, const RunnerIo& io) {
    auto tool = chosen_tool(options.tool, default_tool, io.search_path);
    if (auto* problem = std::get_if<std::string>(&tool))
        return refuse(io.err, *problem, SuiteEnd::bad_command_line);

    JailState jail = decide_jail(options.sandbox, jail_reach());
    if (options.sandbox == SandboxChoice::require) {
        if (const std::string missing = missing_for_require(jail.reach); !missing.empty())
            return refuse(io.err, "--sandbox require: " + missing + "; run on a kernel that confines them, or use --sandbox auto",
                          SuiteEnd::failed);
    }

    if (selection.cases.empty() && options.no_tests != NoTestsChoice::pass) {
        const std::string line = no_case_selected(options);
        if (options.no_tests == NoTestsChoice::fail)
            return refuse(io.err, line, SuiteEnd::failed);
        io.err << "warning: " << line << "\n";
        io.err.flush();
    }
    return RunPlan{selection, std::get<std::filesystem::path>(std::move(tool)), std::move(jail)};
}

// The reporters that --format and --junit ask for, the report file first (see
// the top of runner/reporter.h).
Reporters chosen_reporters(const RunnerOptions& options, SharedOutput& out, bool out_is_terminal) {
    const bool color =
        options.color == ColorChoice::always || (options.color == ColorChoice::automatic && out_is_terminal);
    Reporters reporters;
    if (options.junit_path)
        reporters.add(std::make_unique<JunitReporter>(utf8_path(*options.junit_path)));
    switch (options.format) {
    case ReportFormat::pretty: reporters.add(std::make_unique<PrettyReporter>(out, color, options.report_time)); break;
    case ReportFormat::terse: reporters.add(std::make_unique<TerseReporter>(out, color, options.report_time)); break;
    case ReportFormat::json: reporters.add(std::make_unique<JsonReporter>(out)); break;
    }
    return reporters;
}

// What every case of `plan` gets, and how many run at once.
ScheduleSettings schedule_settings(const RunnerOptions& options, const RunPlan& plan, const RunnerIo& io,
                                   SharedOutput& out) {
    ScheduleSettings settings;
    const std::size_t cases = plan.selection.cases.size();
    // Cases spend their time waiting for the tool, so by default they all run at once.
    settings.threads = options.threads.value_or(static_cast<unsigned>(std::max<std::size_t>(1, cases)));
    settings.cases.tool = plan.tool;
    settings.cases.limits.timeout = options.timeout;
    settings.cases.leaks = options.leaks;
    settings.cases.jail = plan.jail.in_force;
    settings.cases.jail_also_writable = io.jail_also_writable;
    settings.cases.stress_scale = options.stress_scale;
    if (options.stress)
        settings.cases.stress_seed = options.stress_seed ? *options.stress_seed : fresh_seed();
    if (options.nocapture) {
        settings.cases.live_output = &out;
        settings.cases.label_live_output = settings.threads > 1 && cases > 1;
    }
    return settings;
}

// Runs the cases of `plan`, tells the reporters, and says how the run ended.
SuiteOutcome run_plan(const RunPlan& plan, const RunnerOptions& options, RunnerIo& io) {
    if (io.before_cases != nullptr) {
        io.before_cases(io.err);
        io.err.flush();
    }
    // The report and, under --nocapture, the cases' live output share the stream.
    SharedOutput out(io.out);
    Reporters reporters = chosen_reporters(options, out, io.out_is_terminal);
    ScheduleSettings settings = schedule_settings(options, plan, io, out);
    std::unique_ptr<InterruptWatch> interrupts;
    if (io.take_over_process) {
        interrupts = std::make_unique<InterruptWatch>();
        settings.cases.limits.cancel = interrupts->cancel_handle();
        settings.stop_starting = [&interrupts] { return interrupts->signal_number() != 0; };
        adopt_orphans();
        shield_from_tools();
    }

    // With --repeat, every case runs that many times in a row, each run its
    // own job; the reporters see each case start once and end once.
    std::vector<const CaseEntry*> jobs;
    for (const CaseEntry* entry : plan.selection.cases)
        jobs.insert(jobs.end(), options.repeat, entry);
    RepeatedRuns repeated(options.repeat);
    std::set<const CaseEntry*> announced;
    std::vector<CaseResult> results;
    auto finish = [&](CaseResult result) {
        reporters.case_finished(result);
        results.push_back(std::move(result));
    };

    const auto started = std::chrono::steady_clock::now();
    reporters.run_started({plan.selection.cases, plan.selection.filtered_out, plan.tool,
                           std::chrono::system_clock::now(), options.repeat, &plan.jail});
    run_cases(jobs, settings,
              {[&](const CaseEntry& entry) {
                   if (announced.insert(&entry).second)
                       reporters.case_started(entry);
               },
               [&](const CaseResult& run) {
                   if (std::optional<CaseResult> result = repeated.add(run))
                       finish(std::move(*result));
               }});
    for (CaseResult& result : repeated.unfinished())
        finish(std::move(result));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    Tally counts = tally(results, plan.selection.filtered_out, plan.selection.cases.size());
    std::vector<std::string> strays = collect_strays(counts);
    // The verdict is decided here, once; the reporters render it, and only a
    // report that cannot be written changes it.
    const int signal = interrupts ? interrupts->signal_number() : 0;
    reporters.run_finished(
        {results, counts, elapsed, std::move(strays), decide_outcome(counts, signal, options.leaks)});
    if (const std::string problem = reporters.problem(); !problem.empty())
        io.err << "error: " << problem << "\nThe run counts as failed.\n";
    return reporters.outcome();
}

}  // namespace

SuiteOutcome run_suite(CaseTable table, const std::filesystem::path& default_tool, std::string_view program,
                       std::span<const std::string_view> args, RunnerIo io, CaseTable stress_table) {
    // What the command line asks.
    auto parsed = parse_options(args);
    if (auto* error = std::get_if<UsageError>(&parsed))
        return refuse(io.err, error->message + "; '" + std::string(program) + " --help' lists the options",
                      SuiteEnd::bad_command_line);
    const RunnerOptions& options = std::get<RunnerOptions>(parsed);
    if (options.help) {
        io.out << usage_text(program);
        return {SuiteEnd::passed, 0, {}};
    }
    if (options.version) {
        io.out << "kesh-e2e " << KESH_E2E_VERSION << " (" << KESH_E2E_TARGET << ")\nchecks by default: "
               << utf8_text(default_tool) << "\njail: " << jail_kind() << "\n";
        return {SuiteEnd::passed, 0, {}};
    }

    // The plan. --stress adds the stress checks to the table after the cases,
    // to be selected, run (beside them, as many at a time) and reported as
    // cases are.
    std::vector<CaseEntry> with_stress;
    if (options.stress) {
        with_stress.assign(table.begin(), table.end());
        with_stress.insert(with_stress.end(), stress_table.begin(), stress_table.end());
        table = with_stress;
    }
    const Selection selection = select_cases(table, options.filters, options.skips, options.exact);
    if (options.list) {
        print_list(selection, options.format, io.out);
        return {SuiteEnd::passed, 0, {}};
    }
    std::variant<RunPlan, SuiteOutcome> plan = plan_run(options, selection, default_tool, io);
    if (const auto* refused = std::get_if<SuiteOutcome>(&plan))
        return *refused;

    // The run, and how it ended: the exit status is a view of the outcome.
    return run_plan(std::get<RunPlan>(plan), options, io);
}

}  // namespace kesh_e2e
