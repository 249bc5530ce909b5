#include "process/pipe_windows.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <random>
#include <string>

namespace kesh_e2e {
namespace {

// What one pipe buffers, and so the size of each read and write.
constexpr DWORD pipe_buffer = 64 * 1024;

// A pipe name that nobody can guess ahead, so nobody can take it first.
std::wstring fresh_pipe_name() {
    static std::atomic<unsigned long> sequence{0};
    std::random_device random;
    const unsigned long long nonce = (static_cast<unsigned long long>(random()) << 32) ^ random();
    return L"\\\\.\\pipe\\kesh-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(sequence.fetch_add(1)) + L"-" + std::to_wstring(nonce);
}

// The errors by which a pipe says the other end is gone for good.
bool other_end_gone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace

DWORD make_child_pipe(PipeFlow flow, ChildPipe& pipe) noexcept {
    // A named pipe, because only a named pipe opens for overlapped I/O on
    // one side. FILE_FLAG_FIRST_PIPE_INSTANCE and a single instance mean that
    // this process made the pipe and its end is the only one; checking the
    // client's process id below means nobody else took the other end first.
    const DWORD ours_mode = (flow == PipeFlow::to_child ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                            FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    // The child may set its end's mode (FILE_WRITE_ATTRIBUTES) and ask what it
    // is (FILE_READ_ATTRIBUTES), as runtimes do with their standard handles.
    const DWORD theirs_access =
        flow == PipeFlow::to_child ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    constexpr int attempts = 8;
    DWORD error = ERROR_PIPE_BUSY;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::wstring name;
        try {
            name = fresh_pipe_name();
        } catch (...) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        UniqueHandle ours(CreateNamedPipeW(name.c_str(), ours_mode,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           1, pipe_buffer, pipe_buffer, 0, nullptr));
        if (!ours) {
            error = GetLastError();
            if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)
                continue;  // the name is taken: another one
            return error;
        }
        // Inheritable from birth: see run_command_windows.cpp for why no
        // other child can inherit it.
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        UniqueHandle theirs(
            CreateFileW(name.c_str(), theirs_access, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!theirs) {
            error = GetLastError();
            if (error == ERROR_PIPE_BUSY)
                continue;  // somebody connected first: never use that pipe
            return error;
        }
        ULONG client = 0;
        if (!GetNamedPipeClientProcessId(ours.get(), &client))
            return GetLastError();
        if (client != GetCurrentProcessId()) {
            error = ERROR_PIPE_BUSY;
            continue;
        }
        pipe.ours = std::move(ours);
        pipe.theirs = std::move(theirs);
        return 0;
    }
    return error;
}

DWORD OverlappedPipe::open(UniqueHandle pipe) noexcept {
    if (!pipe)
        return 0;
    event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_)
        return GetLastError();
    pipe_ = std::move(pipe);
    return 0;
}

std::size_t OverlappedPipe::close() noexcept {
    DWORD moved = 0;
    if (pending_) {
        CancelIoEx(pipe_.get(), &overlapped_);
        if (!GetOverlappedResult(pipe_.get(), &overlapped_, &moved, TRUE))
            moved = 0;
        pending_ = false;
    }
    pipe_.reset();
    return moved;
}

DWORD PipeReader::pump() noexcept {
    if (!is_open())
        return 0;
    if (pending_) {
        DWORD count = 0;
        if (!GetOverlappedResult(pipe_.get(), &overlapped_, &count, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE)
                return 0;
            pending_ = false;
            store_.commit(0);
            if (other_end_gone(error) || error == ERROR_OPERATION_ABORTED) {
                close();  // the end of the stream: every writer closed it
                return 0;
            }
            return error;
        }
        pending_ = false;
        // Zero bytes is no end: a writer may write nothing.
        store_.commit(count);
    }
    return start_read();
}

DWORD PipeReader::start_read() noexcept {
    OutputStore::Room room;
    try {
        room = store_.room(pipe_buffer);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // One buffer per read: at the ring's wrap a read is shorter, no matter.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(room.first_size, pipe_buffer));
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    // Finished at once or not, the event is set when the read ends; pump()
    // takes it then, so a stream that always has data waiting cannot starve
    // the other handles of the loop.
    if (ReadFile(pipe_.get(), room.first, size, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
        return 0;
    }
    const DWORD error = GetLastError();
    store_.commit(0);
    if (other_end_gone(error)) {
        close();
        return 0;
    }
    return error;
}

void PipeReader::stop() noexcept {
    const bool was_pending = pending_;
    const std::size_t count = close();
    if (was_pending)
        store_.commit(count);
}

DWORD PipeWriter::pump() noexcept {
    if (!is_open())
        return 0;
    if (pending_) {
        DWORD count = 0;
        if (!GetOverlappedResult(pipe_.get(), &overlapped_, &count, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE)
                return 0;
            pending_ = false;
            if (other_end_gone(error)) {
                closed_early_ = true;
                close();
                return 0;
            }
            if (error == ERROR_OPERATION_ABORTED) {
                close();
                return 0;
            }
            return error;
        }
        pending_ = false;
        written_ += count;
    }
    if (written_ >= input_.size()) {
        close();  // the child reads the end of its input
        return 0;
    }
    return start_write();
}

DWORD PipeWriter::start_write() noexcept {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(input_.size() - written_, pipe_buffer));
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (WriteFile(pipe_.get(), input_.data() + written_, size, nullptr, &overlapped_) ||
        GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
        return 0;
    }
    const DWORD error = GetLastError();
    if (other_end_gone(error)) {
        closed_early_ = true;
        close();
        return 0;
    }
    return error;
}

}  // namespace kesh_e2e
