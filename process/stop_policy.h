// How a run that must stop is stopped: one table of steps on every system,
// each an action taken on the tool's processes (those it left outside its
// group included) and then a wait for the outputs to end. A step the system
// has no way to take is passed over with its wait. After the last step,
// whatever still holds an output is given up on.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "process/orphans.h"
#include "process/tool_process.h"

namespace kesh_e2e {

struct StopStep {
    StopAction action;
    bool use_grace;                    // wait the run's grace, else `wait`
    std::chrono::milliseconds wait{};  // zero: the next step follows at once
};

class StopPolicy {
public:
    using Clock = std::chrono::steady_clock;

    StopPolicy(ToolProcess& tool, std::chrono::milliseconds grace) : tool_(tool), grace_(grace) {}

    bool stopping() const noexcept { return stopping_; }
    // Takes the first step.
    void begin(Clock::time_point now);
    // When the wait of the step under way ends; max() before the stop.
    Clock::time_point step_until() const noexcept { return step_until_; }
    // Takes the next step once the wait of the current one is over. False
    // when there is none left: the outputs are to be given up.
    bool advance(Clock::time_point now);

    // At the end of every run, stopped or not: the last step, taken on what
    // is left of the tool's own group, so that nothing of it outlives the run.
    void end_group();

    // Names the processes but the tool that a step or the group's end reached in
    // `leftovers`, the run's collected leftovers: a process that the stop
    // ended before the collection keeps the name it had while it ran.
    void name_signalled(std::vector<Leftover>& leftovers);

private:
    // Keeps the processes a step reached, each once, to be named.
    void note_reached(std::vector<Leftover> reached);
    // Takes steps from the current one until one has a wait.
    void take_steps(Clock::time_point now);

    ToolProcess& tool_;
    std::chrono::milliseconds grace_;
    bool stopping_ = false;
    std::size_t step_ = 0;
    Clock::time_point step_until_ = Clock::time_point::max();
    std::vector<Leftover> signalled_;
};

}  // namespace kesh_e2e
