// Draining one output stream of a child into bounded memory: however much the
// child writes, only its first and its last part are kept, with the count of
// everything it wrote, so a flood or an endless stream costs a fixed amount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hook/unique_fd.h"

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
// stream in a buffer that grows as needed and the tail in a ring that is
// allocated once, the first time the head is full. Every read goes straight
// into its place in one of the two, so nothing is copied until finish().
class OutputCapture {
public:
    OutputCapture(UniqueFd& fd, OutputBounds bounds) : fd_(fd), bounds_(bounds) {}
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    bool open() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }

    // One read of whatever the pipe holds; the descriptor closes at end of
    // file. Returns 0 on success or would-block, else the errno of the read.
    int read_some() noexcept;

    // What was kept, in stream order.
    CapturedOutput finish();

private:
    int read_into_head(std::size_t buffered) noexcept;
    void grow_head(std::size_t wanted);
    bool try_grow_head(std::size_t wanted) noexcept;
    int read_into_ring() noexcept;
    void note_read(long n, std::size_t* advance) noexcept;

    UniqueFd& fd_;
    OutputBounds bounds_;
    std::unique_ptr<char[]> head_;
    std::size_t head_size_ = 0;
    std::size_t head_capacity_ = 0;
    std::unique_ptr<char[]> ring_;
    std::size_t ring_next_ = 0;  // where the next byte of the tail goes
    bool ring_full_ = false;     // the ring has wrapped at least once
    std::uint64_t total_ = 0;
};

}  // namespace kesh_e2e
