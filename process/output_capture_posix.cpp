#include "process/output_capture.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "process/spawn_port.h"

namespace kesh_e2e {
namespace {

// 0 for a read that may simply be tried again, else its errno.
int failure_of_read() noexcept { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno; }

}  // namespace

int OutputCapture::read_some() noexcept {
    OutputStore::Room room;
    try {
        // Only the head grows to fit: the ring's room is fixed.
        room = store_.room(store_.filling_head() ? bytes_buffered(fd_.get()) : 0);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    iovec pieces[2] = {{room.first, room.first_size}, {room.second, room.second_size}};
    const ssize_t n = room.second_size == 0 ? ::read(fd_.get(), room.first, room.first_size)
                                            : ::readv(fd_.get(), pieces, 2);
    const int failure = n < 0 ? failure_of_read() : 0;
    store_.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n < 0)
        return failure;
    if (n == 0)
        fd_.reset();
    return 0;
}

}  // namespace kesh_e2e
