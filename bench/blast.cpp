// Writes the same amount to standard output and to standard error, taking
// turns in big writes: the load for the capture benchmark.
//
//   kesh_bench_blast MIB [CHUNK_KIB]   MIB MiB to each stream, CHUNK_KIB KiB
//                                      (default 1024) per write
//   kesh_bench_blast hook-check        the same, started as the suite starts
//                                      a hook: the session id that the suite
//                                      sets in KESH_SESSION_ID says
//                                      "MIB" or "MIB:CHUNK_KIB"
//
// The bytes are printable ASCII lines, so they are valid UTF-8 and a lossy
// decoder keeps them as they are.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool parse_size(std::string_view text, std::size_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The amounts from the command line, or from the session id of a hook run.
bool parse_amounts(int argc, char** argv, std::size_t& mib, std::size_t& chunk_kib) {
    if (argc == 2 && std::string_view(argv[1]) == "hook-check") {
        const char* session = std::getenv("KESH_SESSION_ID");
        const std::string_view text = session != nullptr ? session : "";
        const std::size_t colon = text.find(':');
        return parse_size(text.substr(0, colon), mib) &&
               (colon == std::string_view::npos || parse_size(text.substr(colon + 1), chunk_kib));
    }
    return (argc == 2 || argc == 3) && parse_size(argv[1], mib) && (argc == 2 || parse_size(argv[2], chunk_kib));
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 0;
    std::size_t chunk_kib = 1024;
    if (!parse_amounts(argc, argv, mib, chunk_kib)) {
        std::fputs("usage: kesh_bench_blast MIB [CHUNK_KIB] | KESH_SESSION_ID=MIB[:CHUNK_KIB] kesh_bench_blast hook-check\n",
                   stderr);
        return 2;
    }
    std::string chunk(chunk_kib * 1024, '\n');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        if (i % 64 != 63) chunk[i] = static_cast<char>('a' + i % 26);

    const std::size_t total = mib * 1024 * 1024;
    for (std::size_t done = 0; done < total;) {
        const std::size_t size = std::min(chunk.size(), total - done);
        if (!write_all(STDOUT_FILENO, chunk.data(), size) || !write_all(STDERR_FILENO, chunk.data(), size)) return 1;
        done += size;
    }
    return 0;
}
