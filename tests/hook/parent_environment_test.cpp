// The runners and the base command when the suite's own environment already
// has the variables they set. The suite never changes its own environment,
// and neither do these tests: CTest starts this program with the four
// variables set (see CMakeLists.txt), so it checks that first.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hook/hook_runner.h"
#include "tests/hook/hook_helper.h"
#include "tests/support/case_text.h"
#include "tests/support/unique_name.h"

namespace kesh_e2e {
namespace {

using test::helper;

using test::contains;
using test::home_variables;

// The home the runs are pointed at (never made), this run's own: a run's
// leftovers are found by its variables.
const std::string scratch = "/tmp/" + test::unique_to_this_run("scratch");

const EnvSettings parent_environment = {{"HOME", "/parent/home"},
                                        {"USERPROFILE", "/parent/profile"},
                                        {"QEN_HOME", "/parent/qen"},
                                        {"KESH_SESSION_ID", "inherited-session"}};

class ParentEnvironment : public testing::Test {
protected:
    void SetUp() override {
        for (const auto& [key, value] : parent_environment)
            ASSERT_STREQ(std::getenv(key.c_str()), value.c_str())
                << key << " is not set as CTest sets it; run this program through ctest";
    }
};

TEST_F(ParentEnvironment, RunnersReplaceAllFour) {
    for (Hook hook : {Hook::check, Hook::idle}) {
        const HookOutput out = run_hook(helper(), hook, scratch, "report-sid");
        EXPECT_TRUE(contains(out.out, home_variables(scratch) + "KESH_SESSION_ID=report-sid\n"))
            << out.out;
        EXPECT_FALSE(contains(out.out, "/parent/")) << out.out;
        EXPECT_FALSE(contains(out.out, "inherited-session")) << out.out;
    }
}

TEST_F(ParentEnvironment, ToolCommandReplacesThreeAndPassesTheSessionIdThrough) {
    const RunResult r = run_tool(tool_command(scratch).arg("report"), "");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(contains(r.out.bytes, home_variables(scratch) + "KESH_SESSION_ID=inherited-session\n"))
        << r.out.bytes;
}

}  // namespace
}  // namespace kesh_e2e
