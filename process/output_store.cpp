#include "process/output_store.h"

#include <algorithm>

namespace kesh_e2e {
namespace {

// The smallest read: what one page of a pipe holds.
constexpr std::size_t min_window = 4096;

}  // namespace

bool OutputStore::filling_head() const noexcept {
    return buffer_.size() < bounds_.head || (bounds_.tail == 0 && !ring_used_);
}

OutputStore::Room OutputStore::room(std::size_t buffered) {
    Room room;
    room_in_head_ = filling_head();
    if (room_in_head_) {
        // What the source holds sizes the read; where it cannot say, a page
        // at a time, growing the buffer as it fills.
        const std::size_t used = buffer_.size();
        // With the head full and no tail kept, a small window reads and drops.
        const std::size_t space = used < bounds_.head ? bounds_.head - used : min_window;
        const std::size_t window = std::min(std::max(buffered, min_window), space);
        if (buffer_.capacity() - used < window)
            // Geometric growth: a stream arriving in small pieces is copied a
            // bounded number of times in all, and a small one stays small.
            buffer_.reserve(std::min(bounds_.head, std::max(used + window, buffer_.capacity() * 2)));
        buffer_.resize(used + window);
        room_used_ = used;
        room.first = buffer_.data() + used;
        room.first_size = window;
        return room;
    }
    const std::size_t base = bounds_.head;
    if (!ring_used_) {
        buffer_.resize(base + bounds_.tail);  // allocated once, right behind the head
        ring_used_ = true;
    }
    // The oldest bytes of the ring are overwritten in place: one read may
    // wrap around, so it goes into the two pieces in order.
    room.first = buffer_.data() + base + ring_next_;
    room.first_size = bounds_.tail - ring_next_;
    room.second = buffer_.data() + base;
    room.second_size = ring_next_;
    room_first_ = room.first_size;
    return room;
}

void OutputStore::commit(std::size_t count) noexcept {
    total_ += count;
    if (room_in_head_) {
        scan_.add(std::string_view(buffer_.data() + room_used_, count));
        const bool dropped = room_used_ >= bounds_.head;
        buffer_.resize(dropped ? room_used_ : room_used_ + count);  // never grows: no allocation
        return;
    }
    char* const ring = buffer_.data() + bounds_.head;
    scan_.add(std::string_view(ring + ring_next_, std::min(count, room_first_)));
    if (count > room_first_)
        scan_.add(std::string_view(ring, count - room_first_));
    if (count < room_first_) {
        ring_next_ += count;
    } else {
        ring_full_ = true;
        ring_next_ = count - room_first_;
    }
}

CapturedOutput OutputStore::finish() {
    if (ring_used_) {
        const auto ring = buffer_.begin() + static_cast<std::ptrdiff_t>(bounds_.head);
        if (ring_full_)
            std::rotate(ring, ring + static_cast<std::ptrdiff_t>(ring_next_), buffer_.end());  // oldest first
        else
            buffer_.resize(bounds_.head + ring_next_);
    }
    CapturedOutput out;
    out.total = total_;
    out.bytes = std::move(buffer_);
    out.cut_at = out.cut() ? std::min(bounds_.head, out.bytes.size()) : out.bytes.size();
    out.white_space_only = scan_.white_space_only();
    scan_ = WhiteSpaceScan();
    buffer_.clear();
    ring_used_ = ring_full_ = false;
    ring_next_ = 0;
    total_ = 0;
    return out;
}

}  // namespace kesh_e2e
