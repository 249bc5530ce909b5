/*
 * Asks the system once what its jail confines, and turns such an answer into the two phrase lists
 * of the reports. Both lists look at confines() first, and at the single flags only if it holds.
 */
#include "process/jail.h"

#include <climits>

namespace kesh_e2e {

const JailReach& jail_reach() {
    // INT_MAX leaves the cap without effect: min(4, INT_MAX) is 4. Threads that call first at the
    // same time wait for one probe.
    static const JailReach reach = probe_jail(INT_MAX);
    return reach;
}

std::vector<std::string> confined_by(const JailReach& reach) {
    std::vector<std::string> confined;
    if (!reach.confines())
        return confined;
    confined.emplace_back("writes outside its home and temporary directory");
    if (reach.truncation) confined.emplace_back("truncating files outside");
    if (reach.device_ioctl) confined.emplace_back("device ioctls outside");
    if (reach.tracing) confined.emplace_back("tracing the suite and other runs");
    if (reach.signals) confined.emplace_back("signalling them");
    if (reach.abstract_sockets) confined.emplace_back("their abstract sockets");
    return confined;
}

std::vector<std::string> left_open_by(const JailReach& reach) {
    std::vector<std::string> open;
    if (!reach.confines()) {
        open.emplace_back("writes anywhere this user may write");
        open.emplace_back("tracing, signalling and reaching the suite and other cases' runs, and their homes");
        return open;
    }
    // With writes, truncation and tracing set, confined_by() gives three phrases and this list
    // five: ioctls, signals, sockets and the two unconditional ones.
    if (!reach.truncation) open.emplace_back("truncating files outside (ABI 3)");
    if (!reach.device_ioctl) open.emplace_back("device ioctls (ABI 5)");
    if (!reach.signals) open.emplace_back("signals to the suite and other runs (ABI 6)");
    if (!reach.abstract_sockets) open.emplace_back("abstract sockets (ABI 6)");
    open.emplace_back("reading, chmod, chown and utimes anywhere");
    open.emplace_back("the network");
    return open;
}

}  // namespace kesh_e2e
