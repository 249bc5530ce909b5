// The error of a run that could not be started, fed, read or waited for.
#pragma once

#include <stdexcept>
#include <string>

namespace kesh_e2e {

// The step of a run that failed.
enum class RunStep { spawn, write, read, wait };

class RunError : public std::runtime_error {
public:
    RunError(RunStep step, int error_number, const std::string& what)
        : std::runtime_error(what), step_(step), errno_(error_number) {}
    RunStep step() const noexcept { return step_; }
    int error_number() const noexcept { return errno_; }

private:
    RunStep step_;
    int errno_;
};

}  // namespace kesh_e2e
