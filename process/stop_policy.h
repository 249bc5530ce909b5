// How a run that must stop is stopped: a table of steps, each a signal sent
// to the tool's process group and to every process the run left outside it,
// then a wait for the outputs to end. After the last step, whatever still
// holds an output is given up on.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "process/child_process.h"
#include "process/orphans.h"

namespace kesh_e2e {

struct StopStep {
    int signal;
    bool use_grace;                    // wait the run's grace, else `wait`
    std::chrono::milliseconds wait{};  // only a process outside the group can hold the outputs this long after SIGKILL
};

class StopPolicy {
public:
    using Clock = std::chrono::steady_clock;

    StopPolicy(ChildProcess& child, ActiveRun& run, std::chrono::milliseconds grace)
        : child_(child), run_(run), grace_(grace) {}

    bool stopping() const noexcept { return stopping_; }
    // Takes the first step.
    void begin(Clock::time_point now);
    // When the wait of the step under way ends; max() before the stop.
    Clock::time_point step_until() const noexcept { return step_until_; }
    // Takes the next step once the wait of the current one is over. False
    // when there is none left: the outputs are to be given up.
    bool advance(Clock::time_point now);

    // Names the processes outside the group that a step signalled in
    // `leftovers`, the run's collected leftovers: a process that the stop
    // ended before the collection keeps the name it had while it ran.
    void name_signalled(std::vector<Leftover>& leftovers);

private:
    void send(Clock::time_point now);

    ChildProcess& child_;
    ActiveRun& run_;
    std::chrono::milliseconds grace_;
    bool stopping_ = false;
    std::size_t step_ = 0;
    Clock::time_point step_until_ = Clock::time_point::max();
    std::vector<Leftover> signalled_;
};

}  // namespace kesh_e2e
