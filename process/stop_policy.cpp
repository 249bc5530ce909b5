#include "process/stop_policy.h"

#include <signal.h>

#include <algorithm>
#include <iterator>

namespace kesh_e2e {
namespace {

constexpr StopStep stop_steps[] = {
    {SIGTERM, true},
    {SIGKILL, false, std::chrono::milliseconds(1'000)},
};

}  // namespace

void StopPolicy::begin(Clock::time_point now) {
    stopping_ = true;
    step_ = 0;
    send(now);
}

bool StopPolicy::advance(Clock::time_point now) {
    if (!stopping_ || now < step_until_)
        return true;
    if (++step_ == std::size(stop_steps))
        return false;
    send(now);
    return true;
}

void StopPolicy::send(Clock::time_point now) {
    const StopStep& step = stop_steps[step_];
    child_.signal_group(step.signal);
    for (Leftover& process : run_.signal_adopted(step.signal))
        if (std::none_of(signalled_.begin(), signalled_.end(),
                         [&](const Leftover& known) { return known.pid == process.pid; }))
            signalled_.push_back(std::move(process));
    if (step.signal == SIGTERM) {
        // A stopped process must wake to take SIGTERM.
        child_.signal_group(SIGCONT);
        run_.signal_adopted(SIGCONT);
    }
    step_until_ = now + (step.use_grace ? grace_ : step.wait);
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
