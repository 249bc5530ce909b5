#include "hook/output_capture.h"

#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kesh_e2e {
namespace {

// The smallest read: what one page of a pipe holds.
constexpr std::size_t min_window = 4096;

}  // namespace

int OutputCapture::read_some() noexcept {
    if (head_size_ < bounds_.head) {
        int buffered = 0;
        if (::ioctl(fd_.get(), FIONREAD, &buffered) != 0 || buffered < 0)
            buffered = 0;
        return read_into_head(static_cast<std::size_t>(buffered));
    }
    return read_into_ring();
}

void OutputCapture::note_read(long n, std::size_t* advance) noexcept {
    if (n == 0) {
        fd_.reset();
        return;
    }
    total_ += static_cast<std::uint64_t>(n);
    *advance += static_cast<std::size_t>(n);
}

void OutputCapture::grow_head(std::size_t wanted) {
    if (head_capacity_ - head_size_ >= wanted)
        return;
    // Geometric growth, so a stream that arrives in small pieces is copied a
    // bounded number of times in all.
    const std::size_t capacity = std::min(bounds_.head, std::max({head_size_ + wanted, head_capacity_ * 2, min_window}));
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (head_size_ > 0)
        std::memcpy(grown.get(), head_.get(), head_size_);
    head_ = std::move(grown);
    head_capacity_ = capacity;
}

int OutputCapture::read_into_head(std::size_t buffered) noexcept {
    const std::size_t room_left = bounds_.head - head_size_;
    if (buffered == 0) {
        // Most likely the end of the stream: growing the buffer for it would
        // only add nothing. A few bytes that arrive meanwhile are copied over.
        char small[min_window];
        const ssize_t n = ::read(fd_.get(), small, std::min(sizeof small, room_left));
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
        if (n > 0) {
            if (!try_grow_head(static_cast<std::size_t>(n)))
                return ENOMEM;
            std::memcpy(head_.get() + head_size_, small, static_cast<std::size_t>(n));
        }
        note_read(n, &head_size_);
        return 0;
    }
    const std::size_t window = std::min(buffered, room_left);
    if (!try_grow_head(window))
        return ENOMEM;
    const ssize_t n = ::read(fd_.get(), head_.get() + head_size_, window);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
    note_read(n, &head_size_);
    return 0;
}

bool OutputCapture::try_grow_head(std::size_t wanted) noexcept {
    try {
        grow_head(wanted);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int OutputCapture::read_into_ring() noexcept {
    if (bounds_.tail == 0) {
        // Nothing of the tail is kept: read and drop.
        char sink[min_window * 16];
        const ssize_t n = ::read(fd_.get(), sink, sizeof sink);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
        std::size_t ignored = 0;
        note_read(n, &ignored);
        return 0;
    }
    if (!ring_) {
        try {
            ring_ = std::make_unique_for_overwrite<char[]>(bounds_.tail);
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
    }
    // The oldest bytes of the ring are overwritten in place: one read may
    // wrap around, so it goes into the two pieces in order.
    iovec pieces[2] = {{ring_.get() + ring_next_, bounds_.tail - ring_next_}, {ring_.get(), ring_next_}};
    const ssize_t n = ::readv(fd_.get(), pieces, ring_next_ == 0 ? 1 : 2);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
    if (n == 0) {
        fd_.reset();
        return 0;
    }
    total_ += static_cast<std::uint64_t>(n);
    const std::size_t first = pieces[0].iov_len;
    if (static_cast<std::size_t>(n) < first) {
        ring_next_ += static_cast<std::size_t>(n);
    } else {
        ring_full_ = true;
        ring_next_ = static_cast<std::size_t>(n) - first;
    }
    return 0;
}

CapturedOutput OutputCapture::finish() {
    CapturedOutput out;
    out.total = total_;
    const std::size_t ring_kept = ring_full_ ? bounds_.tail : ring_next_;
    out.bytes.reserve(head_size_ + ring_kept);
    out.bytes.append(head_.get() == nullptr ? "" : head_.get(), head_size_);
    if (ring_full_)
        out.bytes.append(ring_.get() + ring_next_, bounds_.tail - ring_next_);
    if (ring_kept > 0)
        out.bytes.append(ring_.get(), ring_next_);
    out.cut_at = out.cut() ? head_size_ : out.bytes.size();
    head_.reset();
    ring_.reset();
    head_size_ = head_capacity_ = ring_next_ = 0;
    ring_full_ = false;
    return out;
}

}  // namespace kesh_e2e
