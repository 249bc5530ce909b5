// Draining one output stream of a child into bounded memory (see
// output_store.h): on POSIX systems, from a non-blocking pipe.
#pragma once

#include "base/unique_fd.h"
#include "process/output_store.h"

namespace kesh_e2e {

// Reads a non-blocking pipe until end of file into an OutputStore. Every
// read goes straight into its place in the store.
class OutputCapture {
public:
    OutputCapture(UniqueFd& fd, OutputBounds bounds) : fd_(fd), store_(bounds) {}
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    bool open() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }

    // One read of whatever the pipe holds; the descriptor closes at end of
    // file. Returns 0 on success or would-block, else the errno of the read
    // (ENOMEM when the buffer cannot grow).
    int read_some() noexcept;

    // What was kept, in stream order.
    CapturedOutput finish() { return store_.finish(); }

private:
    UniqueFd& fd_;
    OutputStore store_;
};

}  // namespace kesh_e2e
