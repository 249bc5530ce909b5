#include "process/output_capture.h"

#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace kesh_e2e {
namespace {

// The smallest read: what one page of a pipe holds.
constexpr std::size_t min_window = 4096;

// 0 for a read that may simply be tried again, else its errno.
int failure_of_read() noexcept { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno; }

}  // namespace

int OutputCapture::read_some() noexcept {
    try {
        return buffer_.size() < bounds_.head || (bounds_.tail == 0 && !ring_used_) ? read_into_head()
                                                                                  : read_into_ring();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int OutputCapture::read_into_head() {
    // How much the pipe holds sizes the read; where the system cannot say,
    // a page at a time, growing the buffer as it fills.
    int buffered = 0;
#ifdef KESH_HAVE_FIONREAD
    if (::ioctl(fd_.get(), FIONREAD, &buffered) != 0 || buffered < 0)
        buffered = 0;
#endif
    const std::size_t used = buffer_.size();
    // With the head full and no tail kept, a small window reads and drops.
    const std::size_t room = used < bounds_.head ? bounds_.head - used : min_window;
    const std::size_t window = std::min(std::max(static_cast<std::size_t>(buffered), min_window), room);
    if (buffer_.capacity() - used < window)
        // Geometric growth: a stream arriving in small pieces is copied a
        // bounded number of times in all, and a small one stays small.
        buffer_.reserve(std::min(bounds_.head, std::max(used + window, buffer_.capacity() * 2)));
    buffer_.resize(used + window);
    const ssize_t n = ::read(fd_.get(), buffer_.data() + used, window);
    const bool dropped = used >= bounds_.head;
    buffer_.resize(dropped ? used : used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0)
        return failure_of_read();
    if (n == 0)
        fd_.reset();
    total_ += static_cast<std::uint64_t>(n);
    return 0;
}

int OutputCapture::read_into_ring() {
    const std::size_t base = bounds_.head;
    if (!ring_used_) {
        buffer_.resize(base + bounds_.tail);  // allocated once, right behind the head
        ring_used_ = true;
    }
    // The oldest bytes of the ring are overwritten in place: one read may
    // wrap around, so it goes into the two pieces in order.
    iovec pieces[2] = {{buffer_.data() + base + ring_next_, bounds_.tail - ring_next_},
                       {buffer_.data() + base, ring_next_}};
    const ssize_t n = ::readv(fd_.get(), pieces, ring_next_ == 0 ? 1 : 2);
    if (n < 0)
        return failure_of_read();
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
    buffer_.clear();
    ring_used_ = ring_full_ = false;
    ring_next_ = 0;
    total_ = 0;
    return out;
}

}  // namespace kesh_e2e
