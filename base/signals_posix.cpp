// On POSIX, the names of the signals a tool may end by.
#include <utility>

#include "base/signals.h"

namespace kesh_e2e {

// Looks the number up in a table built from this system's own macros, since signal numbers differ
// between systems. Real-time signals are not in the table, so they come back empty, as does any
// other unlisted number.
std::string system_signal_name(int signal) {
    static const std::pair<int, const char*> names[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
        {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},
        {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
        {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
        {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"},
        {SIGPROF, "SIGPROF"}, {SIGSYS, "SIGSYS"},   {sigpoll_or_none, "SIGPOLL"}, {sigpwr_or_none, "SIGPWR"}};
    // A signal this system lacks is entered as 0; without the zero test, signal 0 would match that
    // entry.
    for (const auto& [number, name] : names)
        if (number == signal && number != 0)
            return name;
    return {};
}

}  // namespace kesh_e2e
