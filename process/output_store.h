// Keeping one output stream of a child in bounded memory: however much the
// child writes, only its first and its last part are kept, with the count of
// everything it wrote, so a flood or an endless stream costs a fixed amount.
// The store knows nothing of how the bytes are read; each system's capture
// reads straight into the room it gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"

namespace kesh_e2e {

// What was kept of one stream.
struct CapturedOutput {
    // Every byte of the stream when nothing was cut; otherwise its first
    // `cut_at` bytes followed directly by its last bytes.
    std::string bytes;
    std::uint64_t total = 0;  // bytes the stream carried in all
    std::size_t cut_at = 0;   // where the left-out middle was; bytes.size() when nothing was cut
    // Every byte the stream carried, cut ones included, was White_Space: so
    // a stream is told blank even where its middle was not kept.
    bool white_space_only = true;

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

// The head of the stream at the start of one buffer and the tail in a ring
// right behind it, allocated the first time the head is full. A read goes
// straight into the room the store gives, and the buffer becomes the result
// without a copy. Each read is one call of room() and then one of commit().
class OutputStore {
public:
    explicit OutputStore(OutputBounds bounds) : bounds_(bounds) {}
    OutputStore(const OutputStore&) = delete;
    OutputStore& operator=(const OutputStore&) = delete;

    // Where the next read goes: `first`, then `second`, which is empty
    // unless the read may wrap around the ring. A reader that fills one
    // buffer only may use `first` alone. Both stay valid until commit().
    struct Room {
        char* first = nullptr;
        std::size_t first_size = 0;
        char* second = nullptr;
        std::size_t second_size = 0;
    };

    // True while the head is filling, when the size of the next read
    // matters: room() sizes it by `buffered`.
    bool filling_head() const noexcept;

    // Room for the next read. `buffered` is how many bytes the source holds
    // now, 0 when it cannot say. Throws std::bad_alloc when the buffer
    // cannot grow.
    Room room(std::size_t buffered);

    // Takes the `count` bytes that the read put into the room given last:
    // 0 for a read that failed or found the end.
    void commit(std::size_t count) noexcept;

    // What was kept, in stream order; the store is empty again after.
    CapturedOutput finish();

private:
    OutputBounds bounds_;
    std::string buffer_;         // the head, then (once it is full) the ring
    std::size_t ring_next_ = 0;  // where in the ring the next byte goes
    bool ring_used_ = false;
    bool ring_full_ = false;     // the ring has wrapped at least once
    std::uint64_t total_ = 0;
    WhiteSpaceScan scan_;
    // The room given last: into the head (at `room_used_`), else into the ring.
    bool room_in_head_ = false;
    std::size_t room_used_ = 0;
    std::size_t room_first_ = 0;
};

}  // namespace kesh_e2e
