#include "runner/interruption_notice.h"

#include <gtest/gtest.h>

namespace kesh_e2e {
namespace {

// The same words on every system: Windows' console events stand for SIGINT
// and SIGHUP, and a signal without a name is given by its number.
TEST(InterruptionNotice, SaysWhatStoppedTheSuiteAndWhatHappensNext) {
    EXPECT_EQ(first_interruption_notice(sigint),
              "\nkesh-e2e: interrupted; stopping the running tools and cleaning up "
              "(press Ctrl-C again to stop at once)\n");
    EXPECT_EQ(first_interruption_notice(sighup), "\nkesh-e2e: hung up; stopping the running tools and cleaning up\n");
    EXPECT_EQ(first_interruption_notice(sigquit), "\nkesh-e2e: quit; stopping the running tools and cleaning up\n");
    EXPECT_EQ(first_interruption_notice(sigterm),
              "\nkesh-e2e: terminated; stopping the running tools and cleaning up\n");
    EXPECT_EQ(first_interruption_notice(500),
              "\nkesh-e2e: stopped by signal 500; stopping the running tools and cleaning up\n");
}

}  // namespace
}  // namespace kesh_e2e
