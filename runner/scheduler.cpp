/*
 * Runs cases on threads of their own, up to a limit at once, and gathers their results.
 * run_cases() starts threads while there is room, then waits for one result, joins its thread and
 * starts more. Each thread calls run_case(), which turns whatever the case function throws into an
 * outcome, and hands the result over through a queue guarded by a mutex. The event callbacks are
 * called from the thread that called run_cases(), so they need no locking among themselves.
 */
#include "runner/scheduler.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "check/check.h"

namespace kesh_e2e {

// An ignored case returns before a context is made, so its function is not called and it has no
// captured output.
CaseResult run_case(const CaseEntry& entry, const CaseSettings& settings) {
    CaseResult result;
    result.entry = &entry;
    if (entry.ignored) {
        result.outcome = Outcome::ignored;
        result.message = std::string(entry.ignore_message);
        return result;
    }
    // For exceptions that carry no source position: the failure is placed where the case itself is
    // declared.
    auto fail_at_entry = [&](std::string message) {
        result.outcome = Outcome::failed;
        result.message = std::move(message);
        result.file = std::string(entry.source_file);
        result.line = entry.start_line;
        result.column = entry.start_column;
    };

    CaseContext context(settings, entry.name);
    auto started = std::chrono::steady_clock::now();
    {
        // This block ends the scope before the duration, the output and the leftovers are read
        // from the context below.
        CaseScope scope(context);
        try {
            entry.function();
            result.outcome = Outcome::passed;
        } catch (const CaseFailure& failure) {
            result.outcome = Outcome::failed;
            result.message = failure.message;
            if (const std::string hint = context.jail_hint(); !hint.empty())
                result.message += "\n" + hint;
            result.file = failure.where.file_name();
            result.line = failure.where.line();
            result.column = failure.where.column();
        } catch (const CaseInterrupted&) {
            // No file or line is set, and case_section() prints none for an interrupted case.
            result.outcome = Outcome::interrupted;
            result.message = "interrupted";
        } catch (const std::exception& error) {
            fail_at_entry(std::string(setup_failure_text) + ": " + error.what());
        } catch (...) {
            fail_at_entry("the case threw an exception of unknown type");
        }
    }
    result.duration = std::chrono::steady_clock::now() - started;
    // Collected after every kind of ending, so a failed or interrupted case still reports its
    // output and what it left.
    result.captured = context.captured();
    result.leftovers = context.leftovers();
    result.leaked = context.leaked();
    return result;
}

namespace {

// A case that has ended, by its place in the list of cases.
struct Finished {
    // Indexes both the list of cases and the list of threads, so the right thread is joined
    // whatever order cases end in.
    std::size_t slot;
    CaseResult result;
};

// Waits until a case's thread has handed over its result, and takes it.
Finished take_finished(std::mutex& mutex, std::condition_variable& changed, std::deque<Finished>& finished) {
    std::unique_lock lock(mutex);
    // The condition looks at the queue itself, so a result queued before the wait began is not
    // missed and a spurious wakeup does no harm.
    changed.wait(lock, [&] { return !finished.empty(); });
    Finished done = std::move(finished.front());
    finished.pop_front();
    return done;
}

}  // namespace

std::vector<CaseResult> run_cases(const std::vector<const CaseEntry*>& cases, const ScheduleSettings& settings,
                                  const CaseEvents& events) {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Finished> finished;

    // A limit of 0 would start nothing, and the loop would end at once without results.
    unsigned limit = settings.threads == 0 ? 1 : settings.threads;
    std::vector<std::thread> threads(cases.size());
    std::vector<CaseResult> results;
    results.reserve(cases.size());
    std::size_t next = 0;
    std::size_t running = 0;

    // Asked before each start. Once it says stop, running cases are still waited for, while the
    // rest get no result, which tally() counts as not run.
    auto stopped = [&] { return settings.stop_starting && settings.stop_starting(); };
    auto start = [&](std::function<void()> body) {
        return settings.start_thread ? settings.start_thread(std::move(body)) : std::thread(std::move(body));
    };
    for (;;) {
        while (running < limit && next < cases.size() && !stopped()) {
            const std::size_t slot = next;
            auto body = [&, slot] {
                // run_case lets nothing escape, so this thread cannot end the program.
                CaseResult result = run_case(*cases[slot], settings.cases);
                std::lock_guard lock(mutex);
                finished.push_back({slot, std::move(result)});
                changed.notify_one();
            };
            // Can be called again for the same case when its thread could not be started and is
            // retried later, so a handler has to tolerate repeats, as the runner's does.
            if (events.started)
                events.started(*cases[slot]);
            try {
                // Passes a copy of body, which leaves the original usable for the fallback below.
                threads[slot] = start(body);
            } catch (const std::system_error&) {
                // The lowered limit stays for the rest of the run. As next has not advanced, the
                // same case is tried again after a result is taken.
                if (running > 0) {
                    // Wait for a running case to end, then try with fewer at once.
                    limit = static_cast<unsigned>(running);
                    break;
                }
                // The result goes through the queue as usual, so the case is counted as running
                // until it is taken below.
                body();  // not a thread to spare: this one runs the case
            }
            ++next;
            ++running;
        }
        if (running == 0)
            break;
        Finished done = take_finished(mutex, changed, finished);
        // The thread uses the local mutex and condition variable, so it must be over before this
        // function returns. A case run on this thread has nothing to join.
        if (threads[done.slot].joinable())
            threads[done.slot].join();
        --running;
        if (events.finished)
            events.finished(done.result);
        // Results are in the order in which they were taken from the queue, not that of the list.
        results.push_back(std::move(done.result));
    }
    return results;
}

}  // namespace kesh_e2e
