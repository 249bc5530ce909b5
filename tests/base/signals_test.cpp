#include "base/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace kesh_e2e {
namespace {

// The names do not come from the locale's strsignal, so a report reads the
// same everywhere; the real-time signals are counted from SIGRTMIN.
TEST(SignalName, NamesEachSignalTheSameWayUnderAnyLocale) {
    EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(signal_name(SIGUSR2), "SIGUSR2");
    EXPECT_EQ(signal_name(500), "") << "a number no system uses has no name";
    if (sigpwr_or_none != 0) {
        EXPECT_EQ(signal_name(sigpwr_or_none), "SIGPWR");
    }
    const SignalRange realtime = realtime_signals();
    if (realtime.first <= realtime.last) {
        EXPECT_EQ(signal_name(realtime.first), "SIGRTMIN+0");
        EXPECT_EQ(signal_name(realtime.first + 2), "SIGRTMIN+2");
    }
}

}  // namespace
}  // namespace kesh_e2e
