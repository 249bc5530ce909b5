// The child-process layer, against the helper program.
#include "process/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "base/cleanup_registry.h"
#include "process/active_run.h"
#include "process/orphans.h"
#include "tests/process/contract_support.h"
#include "tests/process/test_support.h"

namespace kesh_e2e {
namespace {

using namespace std::chrono_literals;
using test::helper;
using test::helper_command;

// ---------------------------------------------------------------- environment

struct EnvCase {
    // Shown when a row fails, since one test walks the whole table and the failing row is
    // otherwise hard to tell.
    const char* name;
    std::vector<const char*> parent;  // without the closing null
    EnvSettings settings;
    std::vector<std::string> expected;
    // Empty by default, so rows that remove no key can leave this out.
    std::vector<std::string> removed = {};
};

// The rows pin down the merge order: parent entries keep their places, a set key takes over the
// first place it had in the parent, and new keys follow in the order they were first set. For
// parent A=1 with the settings K=first, A=2, K=second, A=2 stays in front and K appears once at
// the end with its later value, giving A=2, K=second.
TEST(BuildEnvironment, Table) {
    const std::vector<EnvCase> cases = {
        {"nothing set keeps the parent", {"A=1", "B=2"}, {}, {"A=1", "B=2"}},
        {"empty parent", {}, {{"A", "1"}}, {"A=1"}},
        {"a set key is replaced in place", {"A=1", "HOME=/real", "B=2"}, {{"HOME", "/scratch"}},
         {"A=1", "HOME=/scratch", "B=2"}},
        {"new keys are appended in order", {"A=1"}, {{"Z", "26"}, {"M", "13"}}, {"A=1", "Z=26", "M=13"}},
        {"the runner's four, all set in the parent",
         {"HOME=/p", "PATH=/bin", "KESH_SESSION_ID=old", "USERPROFILE=/p", "QEN_HOME=/p/.qen"},
         {{"HOME", "/s"}, {"USERPROFILE", "/s"}, {"QEN_HOME", "/s/.qen"}, {"KESH_SESSION_ID", "sid"}},
         {"HOME=/s", "PATH=/bin", "KESH_SESSION_ID=sid", "USERPROFILE=/s", "QEN_HOME=/s/.qen"}},
        {"tool_command's three leave KESH_SESSION_ID alone",
         {"KESH_SESSION_ID=inherited", "HOME=/p"},
         {{"HOME", "/s"}, {"USERPROFILE", "/s"}, {"QEN_HOME", "/s/.qen"}},
         {"KESH_SESSION_ID=inherited", "HOME=/s", "USERPROFILE=/s", "QEN_HOME=/s/.qen"}},
        {"a parent duplicate of a set key is dropped", {"HOME=/a", "X=1", "HOME=/b"}, {{"HOME", "/s"}},
         {"HOME=/s", "X=1"}},
        {"duplicates of keys not set pass unchanged", {"X=1", "X=2"}, {{"Y", "3"}}, {"X=1", "X=2", "Y=3"}},
        {"a key set twice takes the later value once", {"A=1"}, {{"K", "first"}, {"A", "2"}, {"K", "second"}},
         {"A=2", "K=second"}},
        {"keys match whole, not by prefix", {"HOMEPATH=/x", "HOME_X=1", "HOM=2"}, {{"HOME", "/s"}},
         {"HOMEPATH=/x", "HOME_X=1", "HOM=2", "HOME=/s"}},
        {"values may hold '=' and be empty", {"A=x=y"}, {{"B", "=="}, {"C", ""}}, {"A=x=y", "B===", "C="}},
        {"an entry without '=' is kept", {"ODD", "A=1"}, {{"A", "2"}}, {"ODD", "A=2"}},
        {"an empty value replaces too", {"HOME=/p"}, {{"HOME", ""}}, {"HOME="}},
        {"values are taken verbatim", {}, {{"S", "quote\" back\\ space \xC3\xA9"}}, {"S=quote\" back\\ space \xC3\xA9"}},
        {"a removed key goes, every copy of it", {"XDG_DATA_HOME=/real", "A=1", "XDG_DATA_HOME=/b"}, {}, {"A=1"},
         {"XDG_DATA_HOME"}},
        {"a removed key absent from the parent is no error", {"A=1"}, {}, {"A=1"}, {"XDG_DATA_HOME"}},
        {"removal matches whole keys", {"XDG_DATA_HOMEX=1", "XDG_DATA=2"}, {}, {"XDG_DATA_HOMEX=1", "XDG_DATA=2"},
         {"XDG_DATA_HOME"}},
    };
    for (const auto& c : cases) {
        // The row is const and holds no terminator, so a copy gets the closing null that marks the
        // end of an environ-style array.
        std::vector<const char*> parent = c.parent;
        parent.push_back(nullptr);
        EXPECT_EQ(build_environment(parent.data(), c.settings, c.removed), c.expected) << c.name;
    }
}

// A null parent counts as an empty environment and is not an error.
TEST(BuildEnvironment, NullParentGivesOnlyTheSettings) {
    EXPECT_EQ(build_environment(nullptr, {{"A", "1"}}), std::vector<std::string>{"A=1"});
}

// A key may stand in the settings or in the removals but not in both, so the last call for a key
// decides. Here A is set and then removed, which empties env, and setting B afterwards takes B out
// of unset again.
TEST(Command, RemovingAndSettingAKeyUndoEachOther) {
    Command c;
    // B is removed twice but must be listed once, as the next checks show.
    c.set_env("A", "1").unset_env("A").unset_env("B").unset_env("B");
    EXPECT_TRUE(c.env.empty());
    EXPECT_EQ(c.unset, (std::vector<std::string>{"A", "B"}));
    c.set_env("B", "2");
    EXPECT_EQ(c.unset, std::vector<std::string>{"A"});
    EXPECT_EQ(c.env, (EnvSettings{{"B", "2"}}));
}

// Replacing keeps the first position: after A=1, B=2, A=3 the list is A=3, B=2, with no third
// entry.
TEST(Command, LaterSettingOfAKeyReplacesTheEarlierInPlace) {
    Command c;
    c.set_env("A", "1").set_env("B", "2").set_env("A", "3");
    ASSERT_EQ(c.env.size(), 2u);
    EXPECT_EQ(c.env[0], (std::pair<std::string, std::string>{"A", "3"}));
    EXPECT_EQ(c.env[1], (std::pair<std::string, std::string>{"B", "2"}));
    c.arg("x").arg("y");
    EXPECT_EQ(c.args, (std::vector<std::string>{"x", "y"}));
}

TEST(RunCommand, ChildSeesTheEnvironmentWithEachKeyOnce) {
    Command c = helper_command({"env"});
    // This run's own value: the variables a run sets are what ties a process to it.
    const std::string value = test::unique_to_this_run("new value");
    c.set_env("KESH_TEST_NEW", value).set_env("PATH", "/replaced");
    const RunResult r = run_command(c, "");
    // An assertion, because the counts below mean nothing if the helper failed to print its
    // environment.
    ASSERT_EQ(r.code, 0) << r.err.bytes;
    std::vector<std::string> lines;
    const std::string& out = r.out.bytes;
    // Splits the output at newlines; each line runs from at up to the newline, and anything after
    // the last newline is ignored.
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "KESH_TEST_NEW=" + value), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PATH=/replaced"), 1);
    // Counts by prefix as well, because an inherited PATH with another value would slip past the
    // exact comparison above.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("PATH=", 0) == 0; }),
              1);
}

// ---------------------------------------------------------------- basics

TEST(RunCommand, EchoesInputExactly) {
    std::string input = "first line\nsecond\0line\n";
    // The explicit length of 3 is needed: without it the string would end at the zero byte and the
    // last byte would be lost.
    input += std::string("\xFF\x00\x01", 3);
    const RunResult r = run_command(helper_command({"echo"}), input);
    EXPECT_EQ(r.end, RunEnd::exited);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.signal, 0);
    // Compared as std::string, so zero bytes count and do not end the comparison.
    EXPECT_EQ(r.out.bytes, input);
    EXPECT_EQ(r.out.total, input.size());
    EXPECT_FALSE(r.out.cut());
    EXPECT_EQ(r.err.bytes, "");
    EXPECT_FALSE(r.input_closed_early);
    EXPECT_TRUE(r.leftovers.empty());
    EXPECT_GT(r.elapsed.count(), 0);
    EXPECT_GT(r.peak_memory_kib, 0);
}

// The helper sends back what it reads, so the runner has to write and read in turn. If it wrote
// all 3 MiB before reading, the output pipe would fill, the helper would stop reading and both
// sides would wait forever.
TEST(RunCommand, InputLargerThanAPipeArrivesWhole) {
    std::string input(3 << 20, '\0');
    // The letters repeat every 26 bytes, which does not divide the usual power-of-two buffer
    // sizes, so a lost or swapped block shifts the pattern and shows up.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
    const RunResult r = run_command(helper_command({"echo"}), input);
    EXPECT_EQ(r.code, 0);
    // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of text, which
    // EXPECT_EQ would try to do.
    EXPECT_TRUE(r.out.bytes == input) << "output of " << r.out.total << " bytes differs";
}

// A child ended by a signal has no exit code, so code is -1 and signal holds the number. SIGTERM
// and SIGKILL are both tried, the second being one that no process can catch.
TEST(RunCommand, KilledBySignalGivesMinusOneAndTheSignal) {
    const RunResult r = run_command(helper_command({"raise", std::to_string(SIGTERM)}), "");
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.end, RunEnd::signalled);
    const RunResult k = run_command(helper_command({"raise", std::to_string(SIGKILL)}), "");
    EXPECT_EQ(k.code, -1);
    EXPECT_EQ(k.signal, SIGKILL);
}

// A start that fails is reported by an exception and not by a RunResult. The error carries the
// step, the errno value and a text that names the path, and no child may remain afterwards, not
// even an unreaped one.
TEST(RunCommand, MissingExecutableIsASpawnErrorNamingPathAndErrno) {
    Command c;
    c.program = "/nonexistent/dir/kesh-missing";
    try {
        run_command(c, "payload");
        // FAIL returns from the test here, so reaching this line skips the check for children
        // below.
        FAIL() << "no error";
    } catch (const RunError& e) {
        EXPECT_EQ(e.step(), RunStep::spawn);
        EXPECT_EQ(e.error_number(), ENOENT);
        const std::string what = e.what();
        EXPECT_NE(what.find("/nonexistent/dir/kesh-missing"), std::string::npos) << what;
        EXPECT_NE(what.find(std::strerror(ENOENT)), std::string::npos) << what;
    }
    EXPECT_TRUE(test::children_of_self().empty()) << "a process was left behind";
}

TEST(RunCommand, NonExecutableFileIsASpawnError) {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char dir_template[] = "/tmp/kesh-hook-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string file = std::string(dir_template) + "/not-executable";
    // Mode 0644 has no execute bit, which is what makes the start fail with EACCES although the
    // file exists.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    Command c;
    c.program = file;
    // Removes the file and then the directory on each way out from here on, including the skip and
    // a failed check. The order matters, since rmdir refuses a directory that still has entries.
    struct Cleanup {
        std::string file, dir;
        ~Cleanup() {
            ::unlink(file.c_str());
            ::rmdir(dir.c_str());
        }
    } cleanup{file, dir_template};
    // Both conditions must hold: root alone is no reason to skip where the system still refuses to
    // execute a file without an execute bit.
    if (::geteuid() == 0 && ::access(file.c_str(), X_OK) == 0) GTEST_SKIP() << "root may execute anything here";
    try {
        run_command(c, "");
        FAIL() << "no error";
    } catch (const RunError& e) {
        EXPECT_EQ(e.step(), RunStep::spawn);
        EXPECT_EQ(e.error_number(), EACCES) << e.what();
    }
    EXPECT_TRUE(test::children_of_self().empty());
}

// ---------------------------------------------------------------- descriptors

TEST(RunCommand, ChildSeesOnlyStandardDescriptorsWhileAnotherThreadHoldsInheritableOnes) {
#if !defined(KESH_HAVE_SPAWN_CLOSEFROM) && !defined(KESH_HAVE_SPAWN_CLOEXEC_DEFAULT)
    GTEST_SKIP() << "this build cannot close, at the start of a child, descriptors that other code opened "
                    "inheritable; every descriptor the suite opens is close-on-exec instead, which the "
                    "concurrent-run tests and the suite's stray-descriptors row show";
#endif
    // The two promises fix the order: the holder opens its descriptors, the child is started while
    // they are open, and then the holder closes them. Without them the child might start too early
    // or too late and the test would pass without showing anything.
    std::promise<void> opened;
    std::promise<void> done;
    auto done_future = done.get_future();
    std::thread holder([&] {
        // Inheritable on purpose: no O_CLOEXEC.
        const int file = ::open("/dev/null", O_RDONLY);
        int fds[2] = {-1, -1};
        // The result is kept so that the ends are closed only if the pipe was made; otherwise fds
        // still holds -1 twice.
        const int piped = ::pipe(fds);
        opened.set_value();
        done_future.wait();
        ::close(file);
        if (piped == 0) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
    });
    opened.get_future().wait();
    const RunResult r = run_command(helper_command({"fds"}), "");
    // The holder is released and joined before anything is checked. Leaving the test with the
    // thread still joinable would end the whole program through std::terminate.
    done.set_value();
    holder.join();
    EXPECT_EQ(r.code, 0) << r.err.bytes;
    EXPECT_EQ(r.out.bytes, "0,1,2");
}

TEST(RunCommand, ConcurrentRunsEachSeeTheirOwnInputThenEndOfFile) {
    // 16 threads start children at once. A pipe end leaked into a sibling
    // would show in that child's descriptor list, and a leaked stdin write end
    // would keep a child from seeing end of file until the sibling ended.
    constexpr int threads = 16;
    constexpr int runs = 5;
    RunLimits limits;
    limits.timeout = 60s;
    // Shared by the threads and therefore atomic. The problems vector needs no lock because it has
    // its full size from the start and each thread writes to its own element.
    std::atomic<int> failures{0};
    std::vector<std::string> problems(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int k = 0; k < runs; ++k) {
                std::string input = "thread " + std::to_string(t) + " run " + std::to_string(k) + "\n";
                // One run in four gets a large input: for a given k, 4 of the 16 threads match, so
                // 20 of the 80 runs. This mixes long-lasting writes with short ones while other
                // children are being started.
                if ((t + k) % 4 == 0) input += std::string(200'000, static_cast<char>('a' + t));  // > a pipe
                try {
                    const RunResult r = run_command(helper_command({"echo-fds"}), input, limits);
                    const std::string& out = r.out.bytes;
                    // The helper's descriptor list comes after the echoed input, so this one
                    // comparison covers the bytes, the end of input and the open descriptors. A
                    // child that never sees end of file runs into the 60 s limit and fails on
                    // r.end.
                    if (r.code != 0 || r.end != RunEnd::exited || out != input + "|fds:0,1,2") {
                        ++failures;
                        problems[t] = "code " + std::to_string(r.code) + ", tail: " +
                                      out.substr(out.size() > 40 ? out.size() - 40 : 0);
                    }
                } catch (const std::exception& e) {
                    // An exception that left the thread function would terminate the test program,
                    // so it is recorded as a failure of this thread. A later problem in the same
                    // thread overwrites the text but still adds to the count.
                    ++failures;
                    problems[t] = e.what();
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
}

TEST(RunCommand, SevenLongRunningSiblingsDoNotHoldAnotherChildsInput) {
    // Seven children that sleep while one more child echoes: the echo must end
    // long before the sleepers do.
    RunLimits limits;
    // Well above the sleepers' 3000 ms, so they end by themselves and their code 0 can be checked
    // at the end.
    limits.timeout = 30s;
    std::vector<std::future<RunResult>> sleepers;
    for (int i = 0; i < 7; ++i)
        sleepers.push_back(std::async(std::launch::async, [&] {
            return run_command(helper_command({"sleep", "3000"}), "x", limits);
        }));
    // Gives the sleepers time to get going before the clock starts. About 2800 ms of their sleep
    // then remain, so an echo held up until they end would miss the 2500 ms bound below.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run_command(helper_command({"echo-fds"}), "mine", limits);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.out.bytes, "mine|fds:0,1,2");
    EXPECT_LT(took, 2500ms);
    for (auto& s : sleepers) EXPECT_EQ(s.get().code, 0);
}

// ---------------------------------------------------------------- SIGPIPE

TEST(RunCommand, WritingToAChildThatExitedIsTheEndOfInputNotACrash) {
    // This test program does not ignore SIGPIPE: the library must not need it.
    struct sigaction current {};
    // A null new action makes this a pure query. With SIGPIPE ignored the test would pass whatever
    // the library did, so the default disposition is a precondition.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL);

    // At 4 MiB the input cannot fit in the pipe, so the writer is sure to meet the closed read
    // end. A short input could vanish into the pipe's buffer without any error.
    const std::string input(4 << 20, 'x');
    const RunResult r = run_command(helper_command({"no-read"}), input);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.input_closed_early);
    EXPECT_EQ(r.end, RunEnd::exited);

    // The thread's mask is back as it was and no SIGPIPE waits for it.
    sigset_t mask;
    // With a null set the call changes nothing and just reads the current mask.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
    sigset_t pending;
    ::sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// The counterpart of the test above: a runner that clears away the SIGPIPE from its own write must
// not also swallow one that was pending before the run.
TEST(RunCommand, BrokenPipeKeepsABlockedSigpipeBlockedAndPending) {
    // A SIGPIPE that the caller already had pending and blocked stays so.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_set, &old), 0);
    ::pthread_kill(::pthread_self(), SIGPIPE);
    const RunResult r = run_command(helper_command({"no-read"}), std::string(1 << 20, 'x'));
    EXPECT_TRUE(r.input_closed_early);
    sigset_t mask, pending;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGPIPE));
    ::sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, SIGPIPE));
    // A zero timeout polls without waiting, and a successful call takes the signal off the pending
    // set. This has to come before the old mask is restored, or the unblocked SIGPIPE would be
    // delivered and end the test program.
    const timespec zero{};
    EXPECT_EQ(::sigtimedwait(&pipe_set, nullptr, &zero), SIGPIPE);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---------------------------------------------------------------- draining

TEST(RunCommand, LargeStderrBeforeReadingStdinDoesNotDeadlock) {
    RunLimits limits;
    limits.timeout = 120s;
    // 64 MiB goes to stderr before the helper reads stdin, while the 1 MiB of input is itself more
    // than a usual pipe holds. The runner therefore has to drain stderr while its write to stdin
    // is stalled.
    const std::size_t flood = 64u << 20;
    const std::string input(1 << 20, 'i');
    const RunResult r = run_command(helper_command({"flood-err", std::to_string(flood)}), input, limits);
    ASSERT_EQ(r.end, RunEnd::exited);
    EXPECT_EQ(r.code, 0);
    // The helper prints how many bytes it read, so this shows that the input arrived in full after
    // the flood.
    EXPECT_EQ(r.out.bytes, std::to_string(input.size()));
    // The total counts what the child wrote, which may be more than the bytes kept; the next check
    // looks at the kept part only.
    EXPECT_EQ(r.err.total, flood);
    EXPECT_EQ(r.err.bytes.find_first_not_of('e'), std::string::npos);
    EXPECT_FALSE(r.input_closed_early);
}

// What a stream of `size` bytes of the pattern helper should leave: its
// first `head` bytes and its last `tail` bytes (all of it when it fits).
std::string expected_kept(std::size_t size, std::size_t head, std::size_t tail) {
    std::string kept;
    auto append = [&](std::size_t from, std::size_t to) {
        // The period of 251 is prime, so data shifted by a power-of-two block does not line up
        // with the pattern again.
        for (std::size_t i = from; i < to; ++i) kept += static_cast<char>(i % 251);
    };
    // With 100,000 and 70,000 to keep, a stream of 170,000 bytes is kept whole. One byte more
    // gives the ranges 0 to 100,000 and 100,001 to 170,001, which leaves out just the byte at
    // offset 100,000.
    if (size <= head + tail) {
        append(0, size);
    } else {
        append(0, head);
        append(size - tail, size);
    }
    return kept;
}

TEST(RunCommand, EachOutputKeepsItsHeadAndTailAndCountsTheRest) {
    RunLimits limits;
    limits.timeout = 120s;
    limits.keep = {100'000, 70'000};
    // The sizes sit around the limits: nothing, one byte short of the head, an exact fit, one byte
    // too many, and two streams far beyond the limit that make the kept tail move on many times.
    for (const std::size_t size : {std::size_t{0}, std::size_t{99'999}, std::size_t{170'000}, std::size_t{170'001},
                                   std::size_t{3'000'017}, std::size_t{40u << 20}}) {
        SCOPED_TRACE("stream of " + std::to_string(size) + " bytes");
        const RunResult r = run_command(helper_command({"pattern", std::to_string(size)}), "", limits);
        ASSERT_EQ(r.end, RunEnd::exited);
        const std::string want = expected_kept(size, limits.keep.head, limits.keep.tail);
        // The helper writes the same pattern to stdout and stderr, and each stream has its own
        // limits and counts, so both must give the same result.
        for (const CapturedOutput* stream : {&r.out, &r.err}) {
            EXPECT_EQ(stream->total, size);
            EXPECT_TRUE(stream->bytes == want) << "kept " << stream->bytes.size() << " bytes, not the expected "
                                               << want.size();
            EXPECT_EQ(stream->cut(), size > 170'000);
            // In a cut stream this is the offset in bytes where the head ends and the tail begins,
            // here 100,000. In an uncut one it equals the number of bytes kept.
            EXPECT_EQ(stream->cut_at, stream->cut() ? limits.keep.head : stream->bytes.size());
        }
    }
}

// ---------------------------------------------------------------- signals and groups

TEST(RunCommand, ChildStartsWithEmptyMaskAndDefaultDispositions) {
    sigset_t block, old_mask;
    sigemptyset(&block);
    // A blocked mask passes through fork and exec, and so do ignored signals, so the child would
    // inherit both unless the start resets them. The two groups use different signals to test each
    // path by itself.
    for (int s : {SIGUSR1, SIGINT, SIGTERM, SIGCHLD, SIGALRM}) sigaddset(&block, s);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_usr2 {}, old_hup {}, old_pipe {}, old_quit {};
    ::sigaction(SIGUSR2, &ignore, &old_usr2);
    ::sigaction(SIGHUP, &ignore, &old_hup);
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGQUIT, &ignore, &old_quit);

    // The old dispositions and mask are put back straight after the run and before any check, so a
    // failure cannot leave later tests with ignored or blocked signals.
    const RunResult r = run_command(helper_command({"sigs"}), "");

    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    EXPECT_EQ(r.code, 0) << r.err.bytes;
    // The mask is printed as 16 hexadecimal digits with one bit for each signal, so all zeros
    // means that nothing is blocked. The next line checks the ignored signals in the same way.
    EXPECT_NE(r.out.bytes.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r.out.bytes;
    EXPECT_NE(r.out.bytes.find("SigIgn:\t0000000000000000\n"), std::string::npos) << r.out.bytes;
}

TEST(RunCommand, ChildLeadsASessionOfItsOwnWithoutATerminal) {
    const RunResult r = run_command(helper_command({"session"}), "");
    ASSERT_EQ(r.code, 0);
    const std::string& out = r.out.bytes;
    const auto space = out.find(' ');
    ASSERT_NE(space, std::string::npos) << out;
    const pid_t pid = std::stoi(out.substr(0, space));
    // stoi stops at the first character that is not a digit, so the rest of the line after the
    // session number does no harm.
    const pid_t sid = std::stoi(out.substr(space + 1));
    // A process whose id equals its session id leads that session; the next check makes sure it is
    // not the session of the test itself.
    EXPECT_EQ(pid, sid);
    EXPECT_NE(sid, ::getsid(0));
    EXPECT_TRUE(out.ends_with(" no-tty")) << out;
}

TEST(ChildProcess, DroppedWhileRunningIsKilledAndReaped) {
    pid_t pid = -1;
    {
        ChildProcess child = ChildProcess::spawn(helper_command({"hang"}));
        pid = child.pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(child.running());
        EXPECT_FALSE(child.has_ended());
        // Ownership moves within the block, so the child must be killed once, by the destructor of
        // moved, while the emptied object leaves it alone.
        ChildProcess moved = std::move(child);  // the moved-from owner does nothing
        EXPECT_FALSE(child.running());
        EXPECT_EQ(moved.pid(), pid);
    }
    errno = 0;
    // Signal 0 sends nothing and just asks whether the process group exists. ESRCH means that no
    // member is left, and errno is cleared first so that an old value cannot pass for it.
    EXPECT_EQ(::kill(-pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    const auto children = test::children_of_self();
    EXPECT_EQ(std::find(children.begin(), children.end(), pid), children.end());
}

TEST(ChildProcess, WaitReapsAndGivesTheStatus) {
    ChildProcess child = ChildProcess::spawn(helper_command({"exit", "5"}));
    child.input().reset();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_FALSE(child.running());
    // The status is handed out once. After the child is reaped its pid may belong to another
    // process, so a second wait is an error and does not wait again.
    EXPECT_THROW(child.wait(), RunError);
}

TEST(ChildProcess, ParentEndsAreCloseOnExecAndNonBlocking) {
    ChildProcess child = ChildProcess::spawn(helper_command({"exit", "0"}));
    for (UniqueFd* fd : {&child.input(), &child.output(), &child.error()}) {
        ASSERT_TRUE(fd->valid());
        // Numbers 0 to 2 are the standard streams, so the parent's ends must lie above them.
        EXPECT_GT(fd->get(), 2);
        // Close-on-exec keeps these ends out of other children; a copied stdin write end would
        // hold back end of file. Non-blocking mode lets one thread serve the three pipes without
        // getting stuck on one.
        EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
    }
}

// ---------------------------------------------------------------- how runs end

struct EndRow {
    const char* name;
    std::vector<std::string> args;
    // Zero means that the run has no time limit.
    std::chrono::milliseconds timeout;
    // The time between SIGTERM and SIGKILL once the limit has passed.
    std::chrono::milliseconds grace;
    RunEnd end;
    int code;
    int signal;
    const char* pid_word;  // the helper names the process to look for after this word; null: none
    bool adopt;            // the test process takes the helper's orphans
    bool traced;           // the leftover, if any, can be tied to the run
};

// googletest finds this overload by argument lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const EndRow& row, std::ostream* out) { *out << row.name; }

class RunEnds : public testing::TestWithParam<EndRow> {};

TEST_P(RunEnds, EndAsSaidAndLeaveNothingRunning) {
    const EndRow& row = GetParam();
    // Without a reaper (the portable build), orphans go to the system: one
    // is found only by the run's variables in its environment, and one that
    // carries none is out of reach, so that row would leave it running.
    const bool reaping = row.adopt && adopt_orphans();
    if (row.adopt && !reaping && !row.traced)
        GTEST_SKIP() << "this system has no reaper: an orphan that left the session and the run's "
                        "variables cannot be found";
    RunLimits limits;
    limits.timeout = row.timeout;
    limits.grace = row.grace;
    Command command = helper_command({});
    command.args = row.args;
    if (row.traced) {
        // Only traced rows carry this variable. In daemon_matching_no_run it is left out on
        // purpose, so the leftover has to be found through adoption and reported with traced
        // false.
        command.set_env("KESH_TEST_RUN", test::unique_to_this_run(row.name));
    }
    const RunResult r = run_command(command, "", limits);
    SCOPED_TRACE("stdout: " + r.out.bytes + "\nstderr: " + r.err.bytes);

    EXPECT_EQ(r.end, row.end);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.signal, row.signal);
    // A run ended by its limit cannot have been shorter than that limit. No upper bound is
    // checked, since a busy machine may add any delay.
    if (row.timeout > 0ms && (row.end == RunEnd::timed_out || row.end == RunEnd::outputs_held)) {
        EXPECT_GE(r.elapsed, row.timeout);
    }
    if (row.pid_word == nullptr) {
        EXPECT_TRUE(r.leftovers.empty());
        return;
    }
    const pid_t pid = test::number_after(r.out.bytes, row.pid_word);
    ASSERT_GT(pid, 0);
    // Dead, and reaped by whoever had to (this process, once it adopts).
    EXPECT_TRUE(test::group_gone_within(pid, 5s)) << "process " << pid << " is still alive";
    // Rows that leave a group member behind stop at the check above; the leftover's details are
    // compared just for the daemon rows.
    if (row.adopt) {
        ASSERT_EQ(r.leftovers.size(), 1u);
        EXPECT_EQ(r.leftovers[0].pid, pid);
        EXPECT_EQ(r.leftovers[0].traced, row.traced);
        EXPECT_EQ(r.leftovers[0].problem, "");
        EXPECT_NE(r.leftovers[0].command_line.find(test::helper().string()), std::string::npos)
            << r.leftovers[0].command_line;
        if (reaping) {
            const auto children = test::children_of_self();
            EXPECT_EQ(std::find(children.begin(), children.end(), pid), children.end()) << "not reaped";
        }
    }
}

// The code and signal describe the direct child, while end tells why the run stopped. In
// group_member_holding_outputs the child exits with 0, but a process it started keeps the pipes
// open until the 500 ms pass, giving outputs_held with code 0. In
// sigterm_ignored_killed_after_grace SIGTERM comes at 1000 ms and SIGKILL about 300 ms later,
// giving -1 and SIGKILL. The row names become test names, so they must be unique and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RunEnds,
    testing::Values(
        EndRow{"within_the_limit", {"echo"}, 20s, 2s, RunEnd::exited, 0, 0, nullptr, false, false},
        EndRow{"zero_timeout_means_no_bound", {"sleep", "300"}, 0ms, 2s, RunEnd::exited, 0, 0, nullptr, false, false},
        EndRow{"hang_stopped_by_sigterm", {"hang"}, 300ms, 5s, RunEnd::timed_out, -1, SIGTERM, "pid", false, false},
        EndRow{"sigterm_ignored_killed_after_grace", {"ignore-term"}, 1000ms, 300ms, RunEnd::timed_out, -1, SIGKILL,
               "pid", false, false},
        EndRow{"closed_outputs_but_runs_on", {"close-outputs-hang"}, 500ms, 2s, RunEnd::timed_out, -1, SIGTERM, "pid",
               false, false},
        EndRow{"closed_outputs_waited_for_until_exit", {"close-outputs-exit", "300"}, 0ms, 2s, RunEnd::exited, 7, 0,
               nullptr, false, false},
        EndRow{"group_member_holding_outputs", {"background"}, 500ms, 2s, RunEnd::outputs_held, 0, 0, "started", false,
               false},
        EndRow{"group_member_left_behind", {"leave-straggler"}, 0ms, 2s, RunEnd::exited, 0, 0, "started", false,
               false},
        EndRow{"daemon_left_behind", {"daemon"}, 0ms, 2s, RunEnd::exited, 0, 0, "daemon", true, true},
        EndRow{"daemon_matching_no_run", {"daemon"}, 0ms, 2s, RunEnd::exited, 0, 0, "daemon", true, false},
        EndRow{"daemon_holding_outputs", {"daemon-holding-outputs"}, 500ms, 2s, RunEnd::outputs_held, 0, 0, "daemon",
               true, true}),
    [](const testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

// After most runs there is nothing to collect: the sweep then takes no
// program-wide hold, which would keep every other run from starting its
// tool. Here a start is under way (the shared hold) while a run that left
// nothing is swept; a sweep that took the hold would wait for it.
TEST(Leftovers, ASweepWithNothingToCollectWaitsForNoStart) {
    test::take_in_orphans();
    // Sleeps far longer than the 60 s wait below, so it is alive during the sweep; its destructor
    // ends it when the test is over.
    const ChildProcess tool = ChildProcess::spawn(helper_command({"sleep", "600000"}));
    ActiveRun run(RunIdentity{tool.pid(), {{"KESH_TEST_RUN", test::unique_to_this_run("sweep")}}, {}});
    std::future<std::vector<Leftover>> sweep;
    bool waited;
    {
        // Taken before the sweep starts, so a sweep that needs the program-wide hold is bound to
        // meet it.
        const auto starting = hold_cleanups();
        sweep = std::async(std::launch::async, [&run] { return run.collect_leftovers(); });
        // A sweep that is not ready after 60 s counts as waiting for the hold. The result goes
        // into a variable so that the hold is released before anything is checked.
        waited = sweep.wait_for(std::chrono::seconds(60)) != std::future_status::ready;
    }  // a sweep that waited for the hold goes on now
    EXPECT_FALSE(waited) << "the sweep waited for the hold";
    // Fetched after the hold is gone, because get would otherwise block forever on a sweep that
    // waits for it. The tool is still running, yet it must not be listed as a leftover.
    EXPECT_EQ(sweep.get().size(), 0u);
}

}  // namespace
}  // namespace kesh_e2e
