// The job object that holds one run of a tool on Windows: the tool and every
// process it starts, none of which can leave it, and all of which die with it.
#pragma once

#ifdef _WIN32
#include <chrono>
#include <vector>

#include "base/cleanup_registry.h"
#include "base/unique_handle.h"
#include "process/orphans.h"

namespace kesh_e2e {

// A job that lets no process break away and kills whatever is still in it
// when it closes. From its creation until it is destroyed, a last-resort
// cleanup (stage stop_processes) terminates it.
class ToolJob {
public:
    // Throws RunError(spawn), naming `program`, when the job cannot be made.
    explicit ToolJob(const std::string& program);
    ~ToolJob();
    ToolJob(const ToolJob&) = delete;
    ToolJob& operator=(const ToolJob&) = delete;

    void* handle() const noexcept { return job_.get(); }

    // The exit code of every process that terminate() ends.
    static constexpr unsigned stopped_exit_code = 1;

    // Ends every process in the job now.
    void terminate() noexcept;

    // Names the processes in the job now but `tool` (and the console host
    // the system made for it), and holds on to each, so that one that a stop
    // ends before the run collects its leftovers is still named then.
    void note_members(ProcessId tool);

    // Terminates the job until no process is left in it, waiting at most
    // `patience` in all, and names every process but `tool` that was in it
    // (those noted before among them). One that outlived the wait says so in
    // its `problem`.
    std::vector<Leftover> collect_leftovers(ProcessId tool, std::chrono::milliseconds patience);

    // The most memory any process of the job committed, in KiB; 0 where
    // the system does not keep it.
    long peak_memory_kib() const noexcept;

private:
    struct Member {
        Leftover leftover;
        UniqueHandle process;  // keeps its pid from being reused while it is named
    };
    unsigned long active_processes() const noexcept;

    UniqueHandle job_;
    CleanupId cleanup_ = 0;
    std::vector<Member> members_;
};

}  // namespace kesh_e2e
#endif
