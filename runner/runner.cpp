#include "runner/runner.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <vector>

#include "process/orphans.h"
#include "runner/console_report.h"
#include "runner/interruption.h"
#include "runner/json_report.h"
#include "runner/junit_report.h"
#include "runner/options.h"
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

// A path given in UTF-8 on the command line. (On Windows a path made from a
// plain string would read it in the ANSI code page.)
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The tool that --kesh names, taken from the current directory when it is
// relative, once, before any case starts; or why it cannot be checked.
std::variant<std::filesystem::path, std::string> resolve_tool(const std::string& given) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(path_from_utf8(given), error).lexically_normal();
    if (error)
        return "cannot resolve --kesh " + given + ": " + error.message();
#ifdef _WIN32
    // Any regular file may be started; there is no executable bit to check.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
        std::filesystem::path with_exe = path;
        with_exe += ".exe";
        if (!path.has_extension() && std::filesystem::is_regular_file(with_exe, error))
            return "--kesh " + given + ": no such file (" + path.string() + "), but " + with_exe.string() +
                   " exists; give the name with its .exe";
        return "--kesh " + given + ": no such file (" + path.string() + "); give the path of a kesh executable";
    }
    if (!std::filesystem::is_regular_file(status))
        return "--kesh " + given + ": " + path.string() + " is not a regular file; give the path of a kesh executable";
    // One spelling of the tool's path, whatever its source: forward slashes,
    // as in the path the suite was built with and in the host's settings.
    return std::filesystem::path(path.generic_u8string());
#else
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return "--kesh " + given + ": no such file (" + path.string() + "); give the path of a kesh executable";
    if (!S_ISREG(status.st_mode))
        return "--kesh " + given + ": " + path.string() + " is not a regular file; give the path of a kesh executable";
    if (::access(path.c_str(), X_OK) != 0)
        return "--kesh " + given + ": " + path.string() + " is not executable; make it so (chmod +x) or give another";
    return path;
#endif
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

}  // namespace

SuiteOutcome run_suite(CaseTable table, const std::filesystem::path& default_tool, std::string_view program,
                       std::span<const std::string_view> args, RunnerIo io) {
    auto parsed = parse_options(args);
    if (auto* error = std::get_if<UsageError>(&parsed)) {
        io.err << "error: " << error->message << "\n\n" << usage_text(program);
        io.err.flush();
        return {SuiteEnd::bad_command_line, 0, {}};
    }
    const RunnerOptions& options = std::get<RunnerOptions>(parsed);
    if (options.help) {
        io.out << usage_text(program);
        return {SuiteEnd::passed, 0, {}};
    }

    const Selection selection = select_cases(table, options.filters, options.skips, options.exact);
    if (options.list) {
        print_list(selection, options.format, io.out);
        return {SuiteEnd::passed, 0, {}};
    }

    std::filesystem::path tool = default_tool;
    if (options.tool) {
        auto resolved = resolve_tool(*options.tool);
        if (auto* problem = std::get_if<std::string>(&resolved)) {
            io.err << "error: " << *problem << "\n";
            io.err.flush();
            return {SuiteEnd::bad_command_line, 0, {}};
        }
        tool = std::get<std::filesystem::path>(resolved);
    }

    const bool color = options.color == ColorChoice::always ||
                       (options.color == ColorChoice::automatic && io.out_is_terminal);
    // The report and, under --nocapture, the cases' live output share the stream.
    SharedOutput out(io.out);
    Reporters reporters;
    // The report file first: see the top of runner/reporter.h.
    if (options.junit_path)
        reporters.add(std::make_unique<JunitReporter>(path_from_utf8(*options.junit_path)));
    switch (options.format) {
    case ReportFormat::pretty: reporters.add(std::make_unique<PrettyReporter>(out, color)); break;
    case ReportFormat::terse: reporters.add(std::make_unique<TerseReporter>(out, color)); break;
    case ReportFormat::json: reporters.add(std::make_unique<JsonReporter>(out)); break;
    }

    ScheduleSettings settings;
    // Cases spend their time waiting for the tool, so by default they all run at once.
    settings.threads = options.threads.value_or(
        static_cast<unsigned>(std::max<std::size_t>(1, selection.cases.size())));
    settings.cases.tool = tool;
    settings.cases.limits.timeout = options.timeout;
    settings.cases.leaks = options.leaks;
    if (options.nocapture)
        settings.cases.live_output = &out;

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
                           options.repeat});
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
