// Captures kesh_bench_blast's two streams the way the suite does and reports
// the peak memory that took: the suite keeps the first and last part of each
// stream, so the peak stays the same however much the tool writes.
//
//   kesh_bench_capture raw MIB [CHUNK_KIB]    run_command, as deliver's run
//   kesh_bench_capture hook MIB [CHUNK_KIB]   run_hook, as a hook's run: the
//                                             capture, then both streams
//                                             decoded into a HookOutput
//
// The program started is kesh_bench_blast (this program's tool_exe_path()),
// writing MIB MiB to each stream; in a hook run it learns the amounts from
// the session id. Prints one line: the bytes drained and the peak resident
// set before and after.
#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_main.h"
#include "process/child_process.h"
#include "hook/hook_runner.h"
#include "hook/tool_path.h"

using namespace kesh_e2e;

namespace {

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The sizes of the two captured streams.
struct Sizes {
    std::size_t out = 0;
    std::size_t err = 0;
    int code = -1;
};

Sizes capture_raw(std::string_view mib, std::string_view chunk_kib) {
    Command command;
    command.program = tool_exe_path();
    command.arg(std::string(mib));
    if (!chunk_kib.empty()) command.arg(std::string(chunk_kib));
    const RunResult result = run_command(command, {});
    return {static_cast<std::size_t>(result.out.total), static_cast<std::size_t>(result.err.total), result.code};
}

Sizes capture_hook(std::string_view mib, std::string_view chunk_kib) {
    // run_hook passes the session id on in KESH_SESSION_ID; kesh_bench_blast
    // takes its amounts from there.
    std::string session(mib);
    if (!chunk_kib.empty()) {
        session += ':';
        session += chunk_kib;
    }
    const HookOutput output = run_hook(tool_exe_path(), Hook::check, std::filesystem::temp_directory_path(), session);
    // The texts keep the start and the end of each stream; the line that
    // stands for the middle says how much of it there was.
    const auto total_of = [](const std::string& text) -> std::size_t {
        const std::size_t mark = text.find("\n… ");
        if (mark == std::string::npos)
            return text.size();
        const std::size_t cut = std::stoull(text.substr(mark + 5));
        return text.size() - (text.find(" bytes cut …\n", mark) + 15 - mark) + cut;
    };
    return {total_of(output.out), total_of(output.err), output.code};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() < 2 || args.size() > 3 || (args[0] != "raw" && args[0] != "hook")) {
        std::cerr << "usage: kesh_bench_capture raw|hook MIB [CHUNK_KIB]\n";
        return 2;
    }
    return bench::run_main("kesh_bench_capture", [&] {
        const std::string_view chunk_kib = args.size() == 3 ? args[2] : std::string_view();
        std::size_t mib_count = 0;
        const std::string mib(args[1]);
        if (mib.find_first_not_of("0123456789") != std::string::npos || (mib_count = std::stoul(mib)) == 0)
            throw std::invalid_argument("MIB must be a whole number of at least 1, got " + mib);
        const std::size_t expected = mib_count * 1024 * 1024;
        const long before_kib = peak_rss_kib();
        const Sizes sizes = args[0] == "raw" ? capture_raw(args[1], chunk_kib) : capture_hook(args[1], chunk_kib);
        const long after_kib = peak_rss_kib();

        if (sizes.code != 0 || sizes.out != expected || sizes.err != expected) {
            std::cerr << "kesh_bench_capture: expected " << expected << " bytes on each stream and exit 0, got "
                      << sizes.out << " and " << sizes.err << ", exit " << sizes.code << '\n';
            return 1;
        }
        const std::size_t drained = sizes.out + sizes.err;
        std::cout << args[0] << ": drained " << drained << " bytes; peak RSS " << before_kib << " KiB before, "
                  << after_kib << " KiB after\n";
        return 0;
    });
}
