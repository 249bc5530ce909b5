/*
 * Writes a child's input piece by piece, each write_some() going on where the last one stopped,
 * with SIGPIPE blocked so that a broken pipe shows up as EPIPE.
 */
#include "process/input_feeder.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>


namespace kesh_e2e {

SigpipeBlock::SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE pending before the first write is not the feeder's, so the destructor leaves it
    // pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
    if (broken_ && !was_pending_) {
        // A SIGPIPE that a write raised is pending on this thread, so
        // sigwait takes it at once; it is only called when one is there.
        sigset_t pending;
        sigemptyset(&pending);
        int taken = 0;
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1)
            ::sigwait(&set_, &taken);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

InputFeeder::InputFeeder(UniqueFd& fd, std::string_view input) : fd_(fd), input_(input) {
    // Empty input makes no SigpipeBlock, so write_some() is for use only while open() is true.
    if (input_.empty())
        fd_.reset();
    else
        sigpipe_.emplace();
}

int InputFeeder::write_some() noexcept {
    const ssize_t n = ::write(fd_.get(), input_.data() + written_, input_.size() - written_);
    if (n >= 0) {
        written_ += static_cast<std::size_t>(n);
        if (written_ == input_.size())
            fd_.reset();
    } else if (errno == EPIPE) {
        sigpipe_->note_broken_pipe();
        closed_early_ = true;
        fd_.reset();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return errno;
    }
    // Also reached when the pipe was full or the call interrupted: written_ is unchanged and the
    // next call offers the same bytes.
    return 0;
}

}  // namespace kesh_e2e
