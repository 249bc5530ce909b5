// Feeding a child its standard input while its outputs are drained.
#pragma once

#include <signal.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace kesh_e2e {

// Blocks SIGPIPE on this thread while it lives. If a write raised SIGPIPE
// (note_broken_pipe), the pending signal is consumed before the old mask
// comes back, so it is never delivered, whatever its disposition.
class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    void note_broken_pipe() noexcept { broken_ = true; }

private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
    bool broken_ = false;
};

// Writes the input to the child's standard input as fast as the child takes
// it, and closes the pipe after the last byte, so the tool reads end of file.
// A broken pipe is the end of the tool's input, not a failure.
class InputFeeder {
public:
    InputFeeder(UniqueFd& fd, std::string_view input);
    InputFeeder(const InputFeeder&) = delete;
    InputFeeder& operator=(const InputFeeder&) = delete;

    bool open() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }
    bool closed_early() const noexcept { return closed_early_; }
    void close() noexcept { fd_.reset(); }

    // Writes what the pipe takes now. Returns 0, or the errno of a failure
    // other than a broken pipe.
    int write_some() noexcept;

private:
    UniqueFd& fd_;
    std::string_view input_;
    std::size_t written_ = 0;
    bool closed_early_ = false;
    std::optional<SigpipeBlock> sigpipe_;
};

}  // namespace kesh_e2e
