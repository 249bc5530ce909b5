// Draining one output stream of a child into bounded memory: however much the
// child writes, only its first and its last part are kept, with the count of
// everything it wrote, so a flood or an endless stream costs a fixed amount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace kesh_e2e {

// What was kept of one stream.
struct CapturedOutput {
    // Every byte of the stream when nothing was cut; otherwise its first
    // `cut_at` bytes followed directly by its last bytes.
    std::string bytes;
    std::uint64_t total = 0;  // bytes the stream carried in all
    std::size_t cut_at = 0;   // where the left-out middle was; bytes.size() when nothing was cut

    bool cut() const noexcept { return total > bytes.size(); }
    std::uint64_t cut_bytes() const noexcept { return total - bytes.size(); }
};

// How much of each stream is kept: enough for any sane hook output to be
// shown and checked whole, small enough that seven floods at once stay far
// below the suite's memory bound.
struct OutputBounds {
    std::size_t head = std::size_t{2} << 20;
    std::size_t tail = std::size_t{2} << 20;
};

// Reads a non-blocking pipe until end of file, keeping the head of the
// stream at the start of one buffer and the tail in a ring right behind it,
// allocated the first time the head is full. Every read goes straight into
// its place, and the buffer becomes the result without a copy.
class OutputCapture {
public:
    OutputCapture(UniqueFd& fd, OutputBounds bounds) : fd_(fd), bounds_(bounds) {}
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    bool open() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }

    // One read of whatever the pipe holds; the descriptor closes at end of
    // file. Returns 0 on success or would-block, else the errno of the read
    // (ENOMEM when the buffer cannot grow).
    int read_some() noexcept;

    // What was kept, in stream order.
    CapturedOutput finish();

private:
    int read_into_head();
    int read_into_ring();

    UniqueFd& fd_;
    OutputBounds bounds_;
    std::string buffer_;       // the head, then (once it is full) the ring
    std::size_t ring_next_ = 0;  // where in the ring the next byte goes
    bool ring_used_ = false;
    bool ring_full_ = false;   // the ring has wrapped at least once
    std::uint64_t total_ = 0;
};

}  // namespace kesh_e2e
