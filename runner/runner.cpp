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
#include "base/search_path.h"
#include "process/orphans.h"
#include "runner/console_report.h"
#include "runner/interruption.h"
#include "runner/json_report.h"
#include "runner/junit_report.h"
#include "runner/options.h"
#include "runner/program.h"
#include "runner/program_file.h"
#include "runner/repeated_runs.h"
#include "runner/reporter.h"
#include "runner/scheduler.h"
#include "runner/selection.h"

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

// One spelling of the tool's path, whatever its source. On Windows forward
// slashes, as in the path the suite was built with and in the host's settings.
std::filesystem::path canonical_spelling(const std::filesystem::path& path) {
    return std::filesystem::path(path.lexically_normal().generic_u8string());
}

// The first program called `name` in the directories of `search_path`, as a
// shell finds it.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view search_path) {
    for (std::string_view directory : path_directories(search_path)) {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::absolute(utf8_path(directory), error);
        if (error)
            continue;
        for (std::string_view suffix : system_facts.program_suffixes) {
            const std::filesystem::path candidate = base / utf8_path(std::string(name) + std::string(suffix));
            if (!unusable_program(candidate))
                return canonical_spelling(candidate);
        }
    }
    return std::nullopt;
}

// The tool that --kesh names, once, before any case starts: a name without a
// directory is looked for on the PATH, any other path is taken from the
// current directory; or why it cannot be checked.
std::variant<std::filesystem::path, std::string> resolve_tool(const std::string& given, std::string_view search_path) {
    if (given.find_first_of(system_facts.directory_separators) == std::string::npos) {
        if (std::optional<std::filesystem::path> found = find_on_path(given, search_path))
            return *found;
        return "--kesh " + given + ": no program of that name on the PATH; give its path (./" + given +
               " for one in the current directory)";
    }
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(utf8_path(given), error);
    if (error)
        return "cannot resolve --kesh " + given + ": " + error.message();
    if (const std::optional<ProgramProblem> problem = unusable_program(path))
        return "--kesh " + given + ": " + problem->fact + "; " +
               (problem->remedy.empty() ? "" : problem->remedy + " or ") + "give the path of a kesh executable";
    return canonical_spelling(path);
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

}  // namespace

std::filesystem::path installed_tool(const std::filesystem::path& tool, const std::filesystem::path& own_executable) {
    if (tool.is_absolute())
        return tool;
    return canonical_spelling(own_executable.parent_path() / tool);
}

SuiteOutcome run_suite(CaseTable table, const std::filesystem::path& default_tool, std::string_view program,
                       std::span<const std::string_view> args, RunnerIo io, CaseTable stress_table) {
    auto parsed = parse_options(args);
    if (auto* error = std::get_if<UsageError>(&parsed)) {
        io.err << "error: " << error->message << "; '" << program << " --help' lists the options\n";
        io.err.flush();
        return {SuiteEnd::bad_command_line, 0, {}};
    }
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

    // --stress adds the stress checks to the table after the cases, to be
    // selected, run (beside them, as many at a time) and reported as cases are.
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

    std::filesystem::path tool = default_tool;
    if (options.tool) {
        auto resolved = resolve_tool(*options.tool, io.search_path);
        if (auto* problem = std::get_if<std::string>(&resolved)) {
            io.err << "error: " << *problem << "\n";
            io.err.flush();
            return {SuiteEnd::bad_command_line, 0, {}};
        }
        tool = std::get<std::filesystem::path>(resolved);
    }
    // The kesh the suite was built or installed with is started as it is:
    // where it is gone, each case fails at its first start of it.

    const JailState jail = decide_jail(options.sandbox, jail_reach());
    if (options.sandbox == SandboxChoice::require) {
        if (const std::string missing = missing_for_require(jail.reach); !missing.empty()) {
            io.err << "error: --sandbox require: " << missing
                   << "; run on a kernel that confines them, or use --sandbox auto\n";
            io.err.flush();
            return {SuiteEnd::failed, 0, {}};
        }
    }

    if (selection.cases.empty() && options.no_tests != NoTestsChoice::pass) {
        const std::string line = no_case_selected(options);
        if (options.no_tests == NoTestsChoice::fail) {
            io.err << "error: " << line << "\n";
            io.err.flush();
            return {SuiteEnd::failed, 0, {}};
        }
        io.err << "warning: " << line << "\n";
        io.err.flush();
    }

    if (io.before_cases != nullptr) {
        io.before_cases(io.err);
        io.err.flush();
    }

    const bool color = options.color == ColorChoice::always ||
                       (options.color == ColorChoice::automatic && io.out_is_terminal);
    // The report and, under --nocapture, the cases' live output share the stream.
    SharedOutput out(io.out);
    Reporters reporters;
    // The report file first: see the top of runner/reporter.h.
    if (options.junit_path)
        reporters.add(std::make_unique<JunitReporter>(utf8_path(*options.junit_path)));
    switch (options.format) {
    case ReportFormat::pretty: reporters.add(std::make_unique<PrettyReporter>(out, color, options.report_time)); break;
    case ReportFormat::terse: reporters.add(std::make_unique<TerseReporter>(out, color, options.report_time)); break;
    case ReportFormat::json: reporters.add(std::make_unique<JsonReporter>(out)); break;
    }

    ScheduleSettings settings;
    // Cases spend their time waiting for the tool, so by default they all run at once.
    settings.threads = options.threads.value_or(
        static_cast<unsigned>(std::max<std::size_t>(1, selection.cases.size())));
    settings.cases.tool = tool;
    settings.cases.limits.timeout = options.timeout;
    settings.cases.leaks = options.leaks;
    settings.cases.jail = jail.in_force;
    settings.cases.jail_also_writable = io.jail_also_writable;
    settings.cases.stress_scale = options.stress_scale;
    if (options.stress)
        settings.cases.stress_seed = options.stress_seed ? *options.stress_seed : fresh_seed();
    if (options.nocapture) {
        settings.cases.live_output = &out;
        settings.cases.label_live_output = settings.threads > 1 && selection.cases.size() > 1;
    }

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
    for (const CaseEntry* entry : selection.cases)
        jobs.insert(jobs.end(), options.repeat, entry);
    RepeatedRuns repeated(options.repeat);
    std::set<const CaseEntry*> announced;
    std::vector<CaseResult> results;
    auto finish = [&](CaseResult result) {
        reporters.case_finished(result);
        results.push_back(std::move(result));
    };

    const auto started = std::chrono::steady_clock::now();
    reporters.run_started({selection.cases, selection.filtered_out, tool, std::chrono::system_clock::now(),
                           options.repeat, &jail});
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

    Tally counts = tally(results, selection.filtered_out, selection.cases.size());
    std::vector<std::string> strays = collect_strays(counts);
    // The verdict is decided here, once; the reporters render it, and only a
    // report that cannot be written changes it.
    const int signal = interrupts ? interrupts->signal_number() : 0;
    reporters.run_finished(
        {results, counts, elapsed, std::move(strays), decide_outcome(counts, signal, options.leaks)});
    const SuiteOutcome outcome = reporters.outcome();
    if (const std::string problem = reporters.problem(); !problem.empty())
        io.err << "error: " << problem << "\nThe run counts as failed.\n";
    return outcome;
}

}  // namespace kesh_e2e
