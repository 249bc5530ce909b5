// The jail: its ruleset at each Landlock ABI the code knows, then a real
// confined run at each of those levels that this kernel has, the ABI capped
// for the test.
#include "process/jail.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process/landlock_rules.h"
#include "process/run_command.h"

namespace kesh_e2e {
namespace {

namespace fs = std::filesystem;
using namespace landlock;

// The rows below build on this set, adding refer from ABI 2, truncate from 3 and ioctl_dev from 5.
// Reading, listing and executing are absent, because a right that the ruleset handles is denied
// wherever no rule grants it.
constexpr std::uint64_t abi1_writes =
    write_file | remove_dir | remove_file | make_char | make_dir | make_reg | make_sock | make_fifo | make_block | make_sym;

// One ABI and what the ruleset for it must hold. attr_size counts the bytes of the attribute
// struct that are passed: 8 covers the file rights alone, 16 adds the network field, 24 adds the
// scopes. That is why ABI 4 changes the size but no file right.
struct RulesetRow {
    int abi;
    std::uint64_t handled;
    std::uint64_t scoped;
    std::size_t attr_size;
    bool links, truncation, device_ioctl, signals;
};

TEST(Landlock, EveryWriteRightOfEachAbiIsHandledAndNothingElse) {
    const RulesetRow rows[] = {
        {1, abi1_writes, 0, 8, false, false, false, false},
        {2, abi1_writes | refer, 0, 8, true, false, false, false},
        {3, abi1_writes | refer | truncate, 0, 8, true, true, false, false},
        {4, abi1_writes | refer | truncate, 0, 16, true, true, false, false},
        {5, abi1_writes | refer | truncate | ioctl_dev, 0, 16, true, true, true, false},
        {6, abi1_writes | refer | truncate | ioctl_dev, scope_signal | scope_abstract_unix_socket, 24, true, true, true,
         true},
        {7, abi1_writes | refer | truncate | ioctl_dev, scope_signal | scope_abstract_unix_socket, 24, true, true, true,
         true},
        // A newer kernel is used at the newest ABI this build knows.
        {11, abi1_writes | refer | truncate | ioctl_dev, scope_signal | scope_abstract_unix_socket, 24, true, true,
         true, true},
    };
    for (const RulesetRow& row : rows) {
        SCOPED_TRACE("ABI " + std::to_string(row.abi));
        const Ruleset set = ruleset_at(row.abi);
        EXPECT_EQ(set.attr.handled_access_fs, row.handled);
        EXPECT_EQ(set.attr.handled_access_fs & (read_file | read_dir | execute), 0u) << "reading and running stay free";
        EXPECT_EQ(set.attr.handled_access_net, 0u);
        EXPECT_EQ(set.attr.scoped, row.scoped);
        EXPECT_EQ(set.attr_size, row.attr_size);
        EXPECT_EQ(set.directory_rights, row.handled);
        // Landlock refuses a rule that puts directory-only rights on something that is not a
        // directory, so a device gets just the rights that suit a file: write_file alone at ABI 1,
        // with truncate from 3 and ioctl_dev from 5.
        EXPECT_EQ(set.device_rights, row.handled & (write_file | truncate | ioctl_dev));
        const JailReach reach = reach_at(row.abi, row.abi);
        EXPECT_TRUE(reach.writes);
        EXPECT_TRUE(reach.tracing);
        EXPECT_EQ(reach.links, row.links);
        EXPECT_EQ(reach.truncation, row.truncation);
        EXPECT_EQ(reach.device_ioctl, row.device_ioctl);
        EXPECT_EQ(reach.signals, row.signals);
        EXPECT_EQ(reach.abstract_sockets, row.signals);
        // The row for ABI 11 must come back capped to known_abi, while lower rows keep their own
        // number.
        EXPECT_EQ(reach.abi, std::min(row.abi, known_abi));
    }
}

// What a shell jailed to `inside` could do, one word per attempt.
std::string attempts(const fs::path& inside, const fs::path& outside, int abi) {
    // The order of the attempts matters: link-inside links the file that the first attempt wrote.
    // It links into a new directory because ABI 1 refuses links across directories, which refer
    // makes possible. Truncation goes through os.truncate, since a shell redirection would open
    // the file for writing and be stopped by write_file already. kill -0 checks the permission to
    // signal without sending anything.
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c",
                    "try() { if eval \"$2\" 2>/dev/null; then printf '%s:yes ' \"$1\"; else printf '%s:no ' \"$1\"; fi; }\n"
                    "try inside 'echo x > \"$IN/f\"'\n"
                    "try outside 'echo x > \"$OUT/f\"'\n"
                    "try remove-outside 'rm \"$OUT/kept\"'\n"
                    "try truncate-outside 'python3 -c \"import os, sys; os.truncate(sys.argv[1], 0)\" \"$OUT/kept\"'\n"
                    "try link-inside 'mkdir \"$IN/a\" && ln \"$IN/f\" \"$IN/a/f\"'\n"
                    "try dev-null 'echo x > /dev/null'\n"
                    "try signal-parent 'kill -0 \"$PARENT\"'\n"
                    "try read-outside 'cat \"$OUT/kept\" > /dev/null'\n"};
    command.set_env("IN", inside.string()).set_env("OUT", outside.string());
    command.set_env("PARENT", std::to_string(::getpid()));
    command.jail = JailRules{{inside}, abi};
    const RunResult result = run_command(command, "", RunLimits{});
    return result.out.bytes;
}

TEST(Landlock, AConfinedRunWritesOnlyInsideAtEveryAbiThisKernelHas) {
    const JailReach& kernel = jail_reach();
    if (!kernel.confines())
        GTEST_SKIP() << "no jail here: " << kernel.why_none;
    const fs::path base = fs::temp_directory_path() / ("kesh-jail-test-" + std::to_string(::getpid()));
    for (int abi = 1; abi <= kernel.abi; ++abi) {
        SCOPED_TRACE("ABI " + std::to_string(abi));
        // Each level starts from fresh directories. Below ABI 3 the run may empty kept, and a
        // leftover in/a would make the next mkdir fail, which would read as a refused link.
        fs::remove_all(base);
        fs::create_directories(base / "in");
        fs::create_directories(base / "out");
        std::ofstream(base / "out" / "kept") << "kept\n";
        const std::string said = attempts(base / "in", base / "out", abi);
        const JailReach reach = reach_at(abi, kernel.kernel_abi);
        const auto word = [](bool allowed) { return allowed ? "yes" : "no"; };
        // At ABI 1 this expects truncate-outside:yes, link-inside:no and signal-parent:yes.
        // Truncation and signals are negated because the reach says what the jail stops, whereas
        // links says what it still allows.
        EXPECT_EQ(said, std::string("inside:yes outside:no remove-outside:no truncate-outside:") +
                            word(!reach.truncation) + " link-inside:" + word(reach.links) +
                            " dev-null:yes signal-parent:" + word(!reach.signals) + " read-outside:yes ");
        // The directories are checked as well, so the result does not rest on the shell's words
        // alone.
        EXPECT_FALSE(fs::exists(base / "out" / "f"));
        EXPECT_TRUE(fs::exists(base / "out" / "kept"));
    }
    fs::remove_all(base);
    // The test itself, which started every run, stayed free.
    std::ofstream(base.string() + "-free") << "x";
    // remove returns true only if the file existed, so this also proves that the write above
    // created it.
    EXPECT_TRUE(fs::remove(base.string() + "-free"));
}

}  // namespace
}  // namespace kesh_e2e
