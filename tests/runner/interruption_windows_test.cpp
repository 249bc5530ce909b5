// The console's control events, acted out through take_console_event: the
// handler's logic without a console. The stages that end the program run in
// death tests, whose child's exit status and standard error are checked.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cleanup_registry.h"
#include "runner/console_events.h"
#include "runner/interruption.h"

namespace kesh_e2e {
namespace {

// Matches a text that holds each of `parts`, in this order, and not `absent`.
class HoldsInOrder : public testing::MatcherInterface<const std::string&> {
public:
    HoldsInOrder(std::initializer_list<const char*> parts, const char* absent) : parts_(parts), absent_(absent) {}
    bool MatchAndExplain(const std::string& text, testing::MatchResultListener* listener) const override {
        if (absent_ != nullptr && text.find(absent_) != std::string::npos) {
            *listener << "holds \"" << absent_ << "\"";
            return false;
        }
        std::size_t from = 0;
        for (const char* part : parts_) {
            from = text.find(part, from);
            if (from == std::string::npos) {
                *listener << "lacks \"" << part << "\" where expected";
                return false;
            }
        }
        return true;
    }
    void DescribeTo(std::ostream* out) const override {
        *out << "holds, in order:";
        for (const char* part : parts_)
            *out << " \"" << part << "\"";
        if (absent_ != nullptr)
            *out << ", and not \"" << absent_ << "\"";
    }

private:
    std::vector<const char*> parts_;
    const char* absent_;
};

testing::Matcher<const std::string&> holds_in_order(std::initializer_list<const char*> parts,
                                                    const char* absent = nullptr) {
    return testing::MakeMatcher(new HoldsInOrder(parts, absent));
}

void say(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

// What a run has registered when it is stopped at once: a tool to kill and a
// home to remove, which say so when their turn comes.
void register_run_cleanups() {
    register_cleanup(CleanupStage::remove_files, [] { say("[home removed]"); });
    register_cleanup(CleanupStage::stop_processes, [] { say("[tool killed]"); });
}

TEST(ConsoleInterrupts, FirstEventRaisesTheCancelHandleAndNamesItsSignal) {
    struct Case {
        DWORD event;
        int signal;
    };
    // The closing events hold the handler until the program ends (see
    // below), so only the two keys are acted out here.
    for (const Case& c : {Case{CTRL_C_EVENT, 2}, Case{CTRL_BREAK_EVENT, 2}}) {
        SCOPED_TRACE(c.event);
        InterruptWatch watch;  // every watch starts afresh
        EXPECT_TRUE(watch.watching());
        EXPECT_EQ(watch.signal_number(), 0);
        EXPECT_FALSE(is_cancelled(watch.cancel_handle()));
        EXPECT_TRUE(take_console_event(c.event));
        EXPECT_EQ(watch.signal_number(), c.signal);
        EXPECT_TRUE(is_cancelled(watch.cancel_handle()));
    }
    InterruptWatch watch;
    EXPECT_FALSE(take_console_event(99)) << "an event the suite does not know is left to the next handler";
    EXPECT_EQ(watch.signal_number(), 0);
    EXPECT_FALSE(is_cancelled(watch.cancel_handle()));
}

TEST(ConsoleInterruptsDeathTest, FirstCtrlCSaysHowToStopAtOnceAndTheProgramGoesOn) {
    EXPECT_EXIT(
        {
            InterruptWatch watch;
            register_run_cleanups();
            take_console_event(CTRL_C_EVENT);
            say("[still running]");
            std::_Exit(is_cancelled(watch.cancel_handle()) ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        holds_in_order({"kesh-e2e: interrupted; stopping the running tools and cleaning up (press Ctrl-C again to "
                        "stop at once)\n",
                        "[still running]"},
                       "stopping at once"));
}

TEST(ConsoleInterruptsDeathTest, SecondEventStopsAtOnceAfterKillingEveryToolThenRemovingHomes) {
    for (DWORD second : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
        SCOPED_TRACE(second);
        EXPECT_EXIT(
            {
                InterruptWatch watch;
                register_run_cleanups();
                take_console_event(CTRL_C_EVENT);
                take_console_event(second);
                say("[went on]");
            },
            testing::ExitedWithCode(130),  // as after a second SIGINT: the first event's signal
            holds_in_order({"interrupted;", "\nkesh-e2e: stopping at once\n", "[tool killed][home removed]"}));
    }
}

TEST(ConsoleInterruptsDeathTest, ClosingTheConsoleStopsAtOnceWhenTheOrderlyStopTakesTooLong) {
    // The system ends the program soon after the handler returns, so the
    // handler does the last-resort cleanups itself rather than return early.
    EXPECT_EXIT(
        {
            InterruptWatch watch;
            register_run_cleanups();
            take_console_event(CTRL_CLOSE_EVENT);
            say("[handler returned]");
        },
        testing::ExitedWithCode(129),  // as after SIGHUP
        holds_in_order({"kesh-e2e: hung up; stopping the running tools and cleaning up\n", "stopping at once\n",
                        "[tool killed][home removed]"}));
}

TEST(ConsoleInterruptsDeathTest, ClosingTheConsoleLetsAnOrderlyStopEndTheProgram) {
    EXPECT_EXIT(
        {
            auto watch = std::make_unique<InterruptWatch>();
            register_run_cleanups();  // a run that will not end by itself would need these
            std::thread handler([] { take_console_event(CTRL_CLOSE_EVENT); });
            handler.detach();  // it returns only when the program ends
            if (WaitForSingleObject(watch->cancel_handle(), 30000) != WAIT_OBJECT_0 || watch->signal_number() != 1)
                std::_Exit(1);
            watch.reset();  // the run is over
            say("[ended by itself]");
            std::_Exit(42);  // the program's own status wins: the handler did not end it
        },
        testing::ExitedWithCode(42), holds_in_order({"hung up;", "[ended by itself]"}, "stopping at once"));
}

}  // namespace
}  // namespace kesh_e2e
