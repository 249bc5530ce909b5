#include "process/stop_policy.h"

#include <algorithm>
#include <iterator>

namespace kesh_e2e {
namespace {

constexpr StopStep stop_steps[] = {
    {StopAction::ask_to_end, true},
    // Right after the request, so that a stopped process wakes to take it.
    {StopAction::resume, false},
    // Only a process outside the group can hold the outputs this long after the end.
    {StopAction::end, false, std::chrono::milliseconds(1'000)},
};

}  // namespace

void StopPolicy::note_reached(std::vector<Leftover> reached) {
    for (Leftover& process : reached)
        if (std::none_of(signalled_.begin(), signalled_.end(),
                         [&](const Leftover& known) { return known.pid == process.pid; }))
            signalled_.push_back(std::move(process));
}

void StopPolicy::begin(Clock::time_point now) {
    stopping_ = true;
    step_ = 0;
    take_steps(now);
}

bool StopPolicy::advance(Clock::time_point now) {
    if (!stopping_ || now < step_until_)
        return true;
    if (++step_ >= std::size(stop_steps))
        return false;
    take_steps(now);
    return true;
}

void StopPolicy::take_steps(Clock::time_point now) {
    for (; step_ < std::size(stop_steps); ++step_) {
        const StopStep& step = stop_steps[step_];
        auto reached = tool_.take(step.action, StopReach::tree);
        if (!reached)
            continue;  // nothing of the kind on this system, nor its wait
        note_reached(std::move(*reached));
        const std::chrono::milliseconds wait = step.use_grace ? grace_ : step.wait;
        if (wait > std::chrono::milliseconds::zero()) {
            step_until_ = now + wait;
            return;
        }
    }
    step_until_ = now;  // no step with a wait is left
}

void StopPolicy::end_group() {
    if (auto reached = tool_.take(std::end(stop_steps)[-1].action, StopReach::group))
        note_reached(std::move(*reached));
}

void StopPolicy::name_signalled(std::vector<Leftover>& leftovers) {
    // One still dying now has neither its arguments nor its environment left to show.
    for (Leftover& signalled : signalled_) {
        const auto found = std::find_if(leftovers.begin(), leftovers.end(),
                                        [&](const Leftover& known) { return known.pid == signalled.pid; });
        if (found == leftovers.end()) {
            leftovers.push_back(std::move(signalled));
        } else {
            found->command_line = std::move(signalled.command_line);
            found->traced = true;
        }
    }
    signalled_.clear();
}

}  // namespace kesh_e2e
