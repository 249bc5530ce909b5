// What starting and reaping a child needs from the system beyond POSIX. Each
// answer lives in a file of its own, which process/CMakeLists.txt picks from
// what the system was found to offer (cmake/Platform.cmake).
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

namespace kesh_e2e {

// Keeps every descriptor but 0, 1 and 2 from the child, one that another
// thread opened without O_CLOEXEC included: closefrom among the file actions
// (spawn_close_closefrom.cpp), POSIX_SPAWN_CLOEXEC_DEFAULT among `flags`
// (spawn_close_cloexec_default.cpp), or, where neither exists, what this
// process inherited made close-on-exec once, the suite's own descriptors
// being so from the start (spawn_close_marked.cpp). Returns 0 or an errno.
int keep_descriptors_from_child(posix_spawn_file_actions_t& actions, short& flags) noexcept;

// Makes the child the leader of a session of its own, and so of a process
// group, without a controlling terminal (spawn_group_setsid.cpp); where the
// system cannot, of a process group of its own in the suite's session
// (spawn_group_setpgroup.cpp). Returns 0 or an errno.
int give_child_own_group(posix_spawnattr_t& attributes, short& flags) noexcept;

// How many bytes a pipe holds now; 0 where the system cannot tell
// (pipe_fill_*.cpp).
std::size_t bytes_buffered(int fd) noexcept;

// Reaps the child `pid`, waiting for it, as waitpid does; its resource usage
// goes to `usage` where the system reports it on reaping (reap_wait4.cpp),
// else `usage` stays zero (reap_waitpid.cpp).
pid_t reap_with_usage(pid_t pid, int& status, ::rusage& usage) noexcept;

// The largest resident set in `usage`, in KiB, whatever unit the system counts it in.
long peak_memory_kib(const ::rusage& usage) noexcept;

}  // namespace kesh_e2e
