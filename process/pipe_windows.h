// The pipes between the suite and a Windows child, and the overlapped reads
// and writes that feed and drain them from one thread. Private to the process
// layer's Windows sources, hence <windows.h> here.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstddef>
#include <string_view>

#include "base/unique_handle.h"
#include "process/output_store.h"

namespace kesh_e2e {

enum class PipeFlow { to_child, from_child };

// The two ends of one pipe: the suite's, opened for overlapped I/O and never
// inheritable; the child's, synchronous (as programs expect their standard
// handles) and inheritable, so that it can be named in a handle list.
struct ChildPipe {
    UniqueHandle ours;
    UniqueHandle theirs;
};

// Makes a pipe whose data flows as `flow` says. Returns 0, or the Windows
// error of the step that failed.
DWORD make_child_pipe(PipeFlow flow, ChildPipe& pipe) noexcept;

// One overlapped operation at a time on one pipe end, signalled by a
// manual-reset event.
class OverlappedPipe {
public:
    // `pipe` null makes a closed one. Returns 0 or the error of making the event.
    DWORD open(UniqueHandle pipe) noexcept;
    ~OverlappedPipe() { close(); }

    bool is_open() const noexcept { return pipe_.valid(); }
    bool pending() const noexcept { return pending_; }
    // Set when the operation under way ends: the one to wait on.
    HANDLE event() const noexcept { return event_.get(); }

protected:
    OverlappedPipe() = default;
    OverlappedPipe(const OverlappedPipe&) = delete;
    OverlappedPipe& operator=(const OverlappedPipe&) = delete;

    // Closes the pipe; an operation under way is cancelled first and waited
    // for, since the system writes into its buffer until it ends. Returns the
    // bytes it moved before it ended.
    std::size_t close() noexcept;

    UniqueHandle pipe_;
    UniqueHandle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
};

// Drains one output of the child into bounded memory.
class PipeReader : public OverlappedPipe {
public:
    explicit PipeReader(OutputBounds bounds) : store_(bounds) {}
    ~PipeReader() { stop(); }

    // Takes the read that ended, if one did, and starts the next, until one
    // is under way or the stream ends (the pipe then closes). Returns 0, or
    // the error of the read (ERROR_NOT_ENOUGH_MEMORY when the buffer cannot grow).
    DWORD pump() noexcept;

    // Stops reading, keeping what a read under way brought.
    void stop() noexcept;

    // What was kept, in stream order.
    CapturedOutput finish() { return store_.finish(); }

private:
    DWORD start_read() noexcept;
    OutputStore store_;
};

// Writes the input to the child as fast as it takes it, and closes the pipe
// after the last byte, so the child reads the end of its input. A pipe the
// child closed ends the input, and is no failure.
class PipeWriter : public OverlappedPipe {
public:
    explicit PipeWriter(std::string_view input) : input_(input) {}
    ~PipeWriter() { stop(); }

    // Takes the write that ended, if one did, and starts the next. Returns 0
    // or the error of the write.
    DWORD pump() noexcept;

    // Stops writing and closes the pipe.
    void stop() noexcept { close(); }

    // The child closed its end before it took all of the input.
    bool closed_early() const noexcept { return closed_early_; }

private:
    DWORD start_write() noexcept;
    std::string_view input_;
    std::size_t written_ = 0;
    bool closed_early_ = false;
};

}  // namespace kesh_e2e
#endif
