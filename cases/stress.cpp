// The stress checks that --stress adds: many runs of kesh at once on one
// home, as when agents talk at once. Every message is a token (see
// cases/token_ledger.h), and each check ends by asking the ledger whether
// every token was handed over exactly once, to its own agent.
//
// Each check function stands on a line of its own as "void <name>() {"; the
// build reads the stress table, with each name's position, from these lines.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cases/stress_runs.h"
#include "cases/token_ledger.h"
#include "check/check.h"
#include "fixtures/home_layout.h"
#include "fixtures/spool_db.h"
#include "hook/hook_runner.h"

namespace kesh_e2e::cases {
namespace {

// "7" -> "0007": numbers of equal width keep tokens apart as substrings.
std::string padded(std::uint64_t number) {
    std::string text = std::to_string(number);
    return std::string(text.size() < 4 ? 4 - text.size() : 0, '0') + text;
}

std::string session_of(const std::string& agent) { return "session-" + agent; }

// The agent's hook-check, over and over, until a run hands no token over; at
// most `most` runs. False when the last run still handed tokens over.
bool drain(ToolRuns& runs, TokenLedger& ledger, const ScratchHome& home, const std::string& agent, std::size_t most,
           const std::function<void(const ToolRuns::Hooked&)>& seen = {}) {
    for (std::size_t i = 0; i < most && !runs.stopping(); ++i) {
        const ToolRuns::Hooked hooked = runs.hook(home.path(), Hook::check, session_of(agent));
        if (seen)
            seen(hooked);
        if (ledger.handed_over(agent, hooked.output.out, hooked.run) == 0)
            return true;
    }
    return false;
}

// Sends the message `name` as a sender would: a deliver that refuses it,
// exiting with a code (as when the spool stays locked too long), is run
// again, as its error asks, with the message under a new name, at most three
// times in all; what a refused deliver sent must never be handed over.
// `body` makes the message from its name; without it the name is the body.
void send(ToolRuns& runs, TokenLedger& ledger, const ScratchHome& home, const std::string& agent,
          const std::string& sender, const std::string& name,
          const std::function<std::string(const std::string&)>& body = {},
          std::source_location where = std::source_location::current()) {
    constexpr int attempts = 3;
    ToolRuns::Delivered delivered;
    for (int attempt = 0; attempt < attempts && !runs.stopping(); ++attempt) {
        const std::string token = attempt == 0 ? name : name + "-again" + std::to_string(attempt);
        const std::string text = body ? body(token) : token;
        delivered = runs.deliver(home.path(), agent, sender, text, token, where);
        for (const std::string& each : find_tokens(text)) {
            if (delivered.accepted)
                ledger.sent(each, agent, delivered.run);
            else
                ledger.refused(each, agent, delivered.run);
        }
        if (delivered.accepted)
            return;
    }
    if (runs.stopping())
        return;
    runs.show({delivered.run});
    fail("kesh deliver refused " + name + " to " + agent + " " + std::to_string(attempts) +
             " times in a row (the last in run #" + std::to_string(delivered.run) +
             "); a sender that runs it again, as it asks, must get the message through under load, stderr: " +
             format_message("{}", delivered.err),
         where);
}

// Ends the check when any token went wrong: the tokens by kind, the
// transcripts of the runs that show it, and the seed.
void judge(const TokenLedger& ledger, ToolRuns& runs, const StressPlan& plan, const std::string& load,
           std::source_location where = std::source_location::current()) {
    const TokenVerdict verdict = ledger.verdict();
    if (verdict.clean())
        return;
    std::vector<std::size_t> shown = verdict.runs_that_matter();
    // For a lost token, the hook-check that should have handed it over too.
    if (!verdict.lost.empty())
        if (const std::size_t next = runs.first_check_after(verdict.lost.front().runs.front(),
                                                            session_of(verdict.lost.front().sent_to)))
            shown.insert(shown.begin() + 1, next);
    runs.show(shown);
    fail(load + ", and not every message was handed over exactly once, to its own agent:\n" + verdict.describe() +
             "\n" + plan.rerun_hint(),
         where);
}

// What drain() left unfinished, as a failure.
void check_drained(bool drained, const std::string& agent, std::size_t most, const StressPlan& plan,
                   std::source_location where = std::source_location::current()) {
    if (!drained)
        fail("hook-check for " + agent + " still handed tokens over after " + std::to_string(most) +
                 " runs once every message was sent; once a message is handed over it must stay so; " +
                 plan.rerun_hint(),
             where);
}

// Pending messages in the perch's spool; none when there is no spool.
std::int64_t pending_in(const Path& perch) {
    const Path spool = perch.join("spool.db");
    if (!spool.exists())
        return 0;
    SqliteConnection db = SqliteConnection::reopen(spool);
    return count_pending(db);
}

// A body of exactly `bytes` bytes with the tokens <name>-head, <name>-middle
// and <name>-tail at its start, middle and end, and lower-case words between:
// nothing in it that any output format would escape.
std::string large_body(const std::string& name, std::size_t bytes) {
    const std::string head = name + "-head ", middle = " " + name + "-middle ", tail = " " + name + "-tail";
    const std::size_t filler = bytes - head.size() - middle.size() - tail.size();
    auto words = [](std::size_t count, std::size_t offset) {
        std::string text;
        text.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            text += (i + offset) % 60 == 59 ? ' ' : static_cast<char>('a' + (i + offset) % 26);
        return text;
    };
    return head + words(filler / 2, 0) + middle + words(filler - filler / 2, 1) + tail;
}

}  // namespace

void stress_idle_and_check_together() {
    const StressPlan plan("stress_idle_and_check_together");
    ScratchHome home = setup_home();
    const std::string agent = "idle-agent";
    const Path perch = create_perch(home.path(), agent, session_of(agent));
    const unsigned messages = 25 * plan.scale();
    const unsigned hooks = 40 * plan.scale();

    ToolRuns runs;
    TokenLedger ledger;
    std::atomic<bool> sending{true};
    // After each hook, .idle-ready must say what that hook said: deliveries
    // running meanwhile must not change it.
    auto check_idle_ready = [&](Hook hook, std::size_t run) {
        const bool idle = perch.join(".idle-ready").exists();
        if (idle == (hook == Hook::idle))
            return;
        runs.show({run});
        fail(std::string(hook == Hook::idle ? "hook-idle" : "hook-check") + " (run #" + std::to_string(run) + ")" +
                 (idle ? " left .idle-ready in place: the agent is busy once hook-check ran"
                       : " did not leave .idle-ready: the agent is idle once hook-idle ran") +
                 ", while messages were being delivered; " + plan.rerun_hint(),
             std::source_location::current());
    };
    auto run_hook_and_record = [&](Hook hook) {
        const ToolRuns::Hooked hooked = runs.hook(home.path(), hook, session_of(agent));
        if (hook == Hook::idle)
            ledger.printed_by_idle(agent, hooked.output.out, hooked.run);
        else
            ledger.handed_over(agent, hooked.output.out, hooked.run);
        check_idle_ready(hook, hooked.run);
    };
    runs.at_once(2, [&](unsigned worker) {
        if (worker == 1) {
            std::mt19937_64 schedule = plan.stream(1);
            for (unsigned n = 0; n < messages && !runs.stopping(); ++n) {
                StressPlan::pause(schedule, 3000);
                send(runs, ledger, home, agent, "sender", std::string(token_prefix) + "idle-" + padded(n));
            }
            sending = false;
            return;
        }
        // The host runs one hook at a time: a third of them, drawn from the
        // seed, are the idle hook.
        std::mt19937_64 order = plan.stream(0);
        for (unsigned n = 0; !runs.stopping() && (n < hooks || sending.load()); ++n)
            run_hook_and_record(order() % 3 == 0 ? Hook::idle : Hook::check);
    });
    const std::size_t most = messages + 3;
    const bool drained = drain(runs, ledger, home, agent, most);
    // The last hook, drawn from the seed, decides how .idle-ready ends.
    run_hook_and_record(plan.stream(2)() % 2 == 0 ? Hook::idle : Hook::check);
    judge(ledger, runs, plan,
          std::to_string(messages) + " messages were sent to " + agent + " while its hook-idle and hook-check ran");
    check_drained(drained, agent, most, plan);
}

void stress_large_message() {
    const StressPlan plan("stress_large_message");
    ScratchHome home = setup_home();
    const std::string agent = "large-agent";
    create_perch(home.path(), agent, session_of(agent));
    constexpr std::size_t body_bytes = std::size_t{256} << 10;
    const unsigned messages = plan.scale();
    auto name_of = [](unsigned i) { return std::string(token_prefix) + "big" + std::to_string(i); };
    auto body_of = [&](const std::string& name) { return large_body(name, body_bytes); };
    // Each message's bodies under every name that send() may give it.
    std::vector<std::vector<std::string>> bodies(messages);
    for (unsigned i = 0; i < messages; ++i)
        for (const std::string& name : {name_of(i), name_of(i) + "-again1", name_of(i) + "-again2"})
            bodies[i].push_back(body_of(name));

    ToolRuns runs;
    TokenLedger ledger;
    std::mutex whole_mutex;
    std::vector<bool> whole(messages, false);
    auto look_for_bodies = [&](const ToolRuns::Hooked& hooked) {
        std::lock_guard lock(whole_mutex);
        for (unsigned i = 0; i < messages; ++i)
            for (const std::string& body : bodies[i])
                if (!whole[i] && hooked.output.out.find(body) != std::string::npos)
                    whole[i] = true;
    };
    std::atomic<bool> sending{true};
    runs.at_once(2, [&](unsigned worker) {
        if (worker == 1) {
            for (unsigned i = 0; i < messages && !runs.stopping(); ++i)
                send(runs, ledger, home, agent, "sender", name_of(i), body_of);
            sending = false;
            return;
        }
        // hook-check runs while the large message is being written.
        while (sending.load() && !runs.stopping()) {
            const ToolRuns::Hooked hooked = runs.hook(home.path(), Hook::check, session_of(agent));
            look_for_bodies(hooked);
            ledger.handed_over(agent, hooked.output.out, hooked.run);
        }
    });
    const std::size_t most = messages + 3;
    const bool drained = drain(runs, ledger, home, agent, most, look_for_bodies);
    const std::string load = std::to_string(messages) + (messages == 1 ? " message" : " messages") + " of " +
                             std::to_string(body_bytes) + " bytes sent to " + agent + " while its hook-check ran";
    judge(ledger, runs, plan, load);
    check_drained(drained, agent, most, plan);
    for (unsigned i = 0; i < messages; ++i)
        CHECK_MSG(whole[i], "{}: every token of {} was handed over, but no hook-check printed its {} bytes as one "
                  "text; the message must be handed over whole; {}",
                  load, name_of(i), std::to_string(body_bytes), plan.rerun_hint());
}

void stress_many_agents() {
    const StressPlan plan("stress_many_agents");
    ScratchHome home = setup_home();
    constexpr unsigned agents = 50;
    constexpr unsigned workers = 8;
    constexpr unsigned waves = 2;
    const unsigned per_wave = 2 * plan.scale();
    std::vector<std::string> names;
    for (unsigned a = 0; a < agents; ++a) {
        names.push_back("agent-" + padded(a));
        create_perch(home.path(), names.back(), session_of(names.back()));
    }

    // Each wave: every agent's messages and one hook-check of each agent, in
    // an order drawn from the seed; the workers take them in turn.
    struct Task {
        unsigned agent;
        unsigned message;  // its number, or `none` for a hook-check
    };
    constexpr unsigned none = ~0u;
    std::vector<Task> tasks;
    std::mt19937_64 order = plan.stream(0);
    for (unsigned wave = 0; wave < waves; ++wave) {
        const std::size_t start = tasks.size();
        for (unsigned a = 0; a < agents; ++a) {
            for (unsigned m = 0; m < per_wave; ++m)
                tasks.push_back({a, wave * per_wave + m});
            tasks.push_back({a, none});
        }
        for (std::size_t i = tasks.size() - 1; i > start; --i)
            std::swap(tasks[i], tasks[start + order() % (i - start + 1)]);
    }

    ToolRuns runs;
    TokenLedger ledger;
    std::atomic<std::size_t> next{0};
    runs.at_once(workers, [&](unsigned) {
        while (!runs.stopping()) {
            const std::size_t i = next++;
            if (i >= tasks.size())
                return;
            const std::string& agent = names[tasks[i].agent];
            if (tasks[i].message == none) {
                const ToolRuns::Hooked hooked = runs.hook(home.path(), Hook::check, session_of(agent));
                ledger.handed_over(agent, hooked.output.out, hooked.run);
                continue;
            }
            send(runs, ledger, home, agent, "sender",
                 std::string(token_prefix) + "a" + padded(tasks[i].agent) + "-" + padded(tasks[i].message));
        }
    });
    // Then every agent's hook-check until nothing is left, agents at once.
    const std::size_t most = waves * per_wave + 3;
    std::vector<char> drained(agents, 0);
    next = 0;
    runs.at_once(workers, [&](unsigned) {
        while (!runs.stopping()) {
            const std::size_t a = next++;
            if (a >= agents)
                return;
            drained[a] = drain(runs, ledger, home, names[a], most);
        }
    });
    judge(ledger, runs, plan,
          std::to_string(agents * waves * per_wave) + " messages were sent to " + std::to_string(agents) +
              " agents at once while their hook-checks ran");
    for (unsigned a = 0; a < agents; ++a)
        check_drained(drained[a] != 0, names[a], most, plan);
}

void stress_senders_at_once() {
    const StressPlan plan("stress_senders_at_once");
    ScratchHome home = setup_home();
    const std::string agent = "busy-agent";
    const Path perch = create_perch(home.path(), agent, session_of(agent));
    constexpr unsigned senders = 8;
    const unsigned each = 25 * plan.scale();

    ToolRuns runs;
    TokenLedger ledger;
    std::atomic<unsigned> sending{senders};
    runs.at_once(senders + 1, [&](unsigned worker) {
        if (worker == 0) {
            // The agent's hook-check, one call at a time, while the senders send.
            while (sending.load() > 0 && !runs.stopping()) {
                const ToolRuns::Hooked hooked = runs.hook(home.path(), Hook::check, session_of(agent));
                ledger.handed_over(agent, hooked.output.out, hooked.run);
            }
            return;
        }
        std::mt19937_64 schedule = plan.stream(worker);
        const std::string sender = "sender-" + std::to_string(worker);
        for (unsigned n = 0; n < each && !runs.stopping(); ++n) {
            StressPlan::pause(schedule, 2000);
            send(runs, ledger, home, agent, sender, std::string(token_prefix) + std::to_string(worker) + "-" + padded(n));
        }
        --sending;
    });
    // With nothing running, every pending message must be signalled.
    const std::int64_t pending = pending_in(perch);
    const bool signalled = perch.join(".has-messages").exists();
    const std::size_t most = std::size_t{senders} * each + 3;
    const bool drained = drain(runs, ledger, home, agent, most);
    const std::string load = std::to_string(senders) + " senders sent " + std::to_string(senders * each) +
                             " messages to " + agent + " at once while its hook-check ran";
    judge(ledger, runs, plan, load);
    check_drained(drained, agent, most, plan);
    CHECK_MSG(pending == 0 || signalled,
              "{}: once the senders were done, {} messages were pending but .has-messages was gone, so the agent "
              "would not be told of them; {}",
              load, std::to_string(pending), plan.rerun_hint());
    CHECK_MSG(!perch.join(".has-messages").exists(),
              ".has-messages should be gone once every message was handed over; {}", plan.rerun_hint());
}

}  // namespace kesh_e2e::cases
