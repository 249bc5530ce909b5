// The program entry on Windows, in processes of its own (the probe suite,
// suite_probe.cpp): arguments and report in UTF-8, the console set up and
// given back, and a real Ctrl-C on a console stopping a running suite.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same name twice: UTF-8 bytes as the report prints them, and wide characters for the command
// line. The é, for example, is the two bytes C3 A9 here and the single unit 00E9 below. Change
// both together, and the probe's case with them.
const std::string accented_case = "caf\xC3\xA9_\xE5\xA0\xB1\xE5\x91\x8A";  // café_報告
const std::wstring accented_case_wide = L"caf\u00e9_\u5831\u544a";

// Closes a handle it owns.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    // A copy would close the same handle a second time, so copying is ruled out.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        // Both values mean "no handle": CreateFileW reports failure with INVALID_HANDLE_VALUE,
        // while an unset member is null.
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

// One run of the probe. Its standard output and error go to one pipe that a
// thread drains, unless it writes to the console it shares with this test.
class Probe {
public:
    // Starts the probe at once and throws if the pipe or the process cannot be made. The
    // destructor does not run after such a throw, but the members already built do clean up, so
    // the read end is still closed.
    Probe(const std::wstring& arguments, bool on_console) {
        // The program's path is quoted because it may hold spaces. The arguments are appended as
        // they are, so a caller quotes its own.
        std::wstring command = L"\"" + fs::path(KESH_SUITE_PROBE).wstring() + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        HANDLE write_end = nullptr;
        if (!on_console) {
            // TRUE makes both ends of the pipe inheritable, which the probe needs for the write
            // end.
            SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
            HANDLE read_end = nullptr;
            if (!CreatePipe(&read_end, &write_end, &inherit, 0))
                throw std::runtime_error("cannot create a pipe");
            read_.h = read_end;
            // The read end is taken out of inheritance again, or the probe would hold a reader of
            // its own output.
            SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            startup.hStdOutput = write_end;
            startup.hStdError = write_end;
        }
        PROCESS_INFORMATION info{};
        // The command goes in as a writable buffer because CreateProcessW may modify it. Handles
        // are inherited only in the pipe case, and with no creation flags the probe joins the
        // console of this process.
        const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, !on_console, 0, nullptr,
                                            nullptr, &startup, &info);
        // This copy of the write end must go before reading starts. The pipe reports its end only
        // when the last write handle is closed, so keeping it would leave the reader thread
        // blocked and the joins hanging.
        if (write_end != nullptr)
            CloseHandle(write_end);
        if (!started)
            throw std::runtime_error("cannot start the probe: error " + std::to_string(GetLastError()));
        process_.h = info.hProcess;
        CloseHandle(info.hThread);
        // Started in the constructor's body, when the mutex, the condition variable and the buffer
        // declared after the thread member already exist.
        if (!on_console)
            reader_ = std::thread([this] { drain(); });
    }
    // The order matters: ending the probe closes its end of the pipe, which lets the reader
    // finish, and only then can the join return. Destroying a thread that is still joinable would
    // end the test program.
    ~Probe() {
        if (WaitForSingleObject(process_.h, 0) != WAIT_OBJECT_0)
            TerminateProcess(process_.h, 1);
        if (reader_.joinable())
            reader_.join();
    }

    // Waits (at most a minute) until the output holds `text`.
    bool wait_for(const std::string& text) {
        std::unique_lock lock(mutex_);
        // The wait also stops when the output has ended, so a probe that exits early does not cost
        // a full minute. The second search then tells whether the text really came. Useful only
        // for a probe on a pipe, since nothing fills the buffer otherwise.
        return changed_.wait_for(lock, 60s, [&] { return output_.find(text) != std::string::npos || ended_; }) &&
               output_.find(text) != std::string::npos;
    }

    // Waits (at most a minute) for the probe to end; its exit status, or -1.
    long finish() {
        // On a timeout the probe is left running for the destructor to end.
        if (WaitForSingleObject(process_.h, 60000) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_.h, &code);
        // Joining here means that output() is complete once this has returned.
        if (reader_.joinable())
            reader_.join();
        return static_cast<long>(code);
    }

    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    void drain() {
        char buffer[4096];
        DWORD got = 0;
        // The lock is taken after the read, not around it, so a silent probe does not block
        // wait_for or output(). ReadFile fails once the write end is closed, and that ends the
        // loop.
        while (ReadFile(read_.h, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard lock(mutex_);
            output_.append(buffer, got);
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        // Set under the lock, so a waiter cannot miss it between testing its condition and going
        // to sleep.
        ended_ = true;
        changed_.notify_all();
    }

    Handle process_;
    Handle read_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
};

TEST(ProgramWindows, TakesItsArgumentsAndWritesItsReportInUtf8) {
    // A filter outside the ANSI code page matches only if the arguments are
    // read from the wide command line; the report's bytes are UTF-8, its
    // line breaks "\n" alone.
    Probe list(L"--list --exact " + accented_case_wide, false);
    EXPECT_EQ(list.finish(), 0);
    EXPECT_EQ(list.output(), accented_case + ": test\n\n1 test, 0 benchmarks\n");

    // The process id keeps test programs running side by side apart, and the name itself puts a
    // path outside the ANSI code page through the argument.
    const fs::path junit = fs::temp_directory_path() / (L"\u5831\u544a-" + std::to_wstring(GetCurrentProcessId()) + L".xml");
    Probe run(L"--nocapture --color never --junit \"" + junit.wstring() + L"\" " + accented_case_wide, false);
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_NE(run.output().find("caf\xC3\xA9 \xE5\xA0\xB1\xE5\x91\x8A\n"), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("test " + accented_case + " ... ok <"), std::string::npos) << run.output();
    std::stringstream xml;
    xml << std::ifstream(junit).rdbuf();
    EXPECT_NE(xml.str().find("<testcase name=\"" + accented_case + "\""), std::string::npos) << xml.str();
    fs::remove(junit);
}

// The tests below share a console of their own with the probes they start.
class OnAConsole : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A Ctrl-C reaches every program on the console, this one too.
        SetConsoleCtrlHandler(ignore_interrupts, TRUE);
        // A process can have one console at most, so the inherited one is given up before a new
        // one is requested.
        FreeConsole();
        has_console_ = AllocConsole() != 0;
    }
    void SetUp() override {
        if (!has_console_)
            GTEST_SKIP() << "no console could be made here (error " << GetLastError() << ")";
    }
    // TRUE marks the event as handled, so this test program survives its own Ctrl-C. Other events
    // go on to the next handler.
    static BOOL WINAPI ignore_interrupts(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

    // Everything the console shows.
    static std::wstring screen() {
        // Opens the console's screen buffer by name, because standard output may be redirected
        // elsewhere.
        Handle out(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!GetConsoleScreenBufferInfo(out.h, &info))
            return L"";
        // One character per cell, so a buffer of 80 by 25 gives 2000. Rows follow one another
        // without line breaks.
        std::wstring text(static_cast<std::size_t>(info.dwSize.X) * static_cast<std::size_t>(info.dwSize.Y), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(out.h, text.data(), static_cast<DWORD>(text.size()), {0, 0}, &read);
        text.resize(read);
        return text;
    }

    static inline bool has_console_ = false;
};

TEST_F(OnAConsole, TheReportShowsInUtf8AndTheCodePageIsGivenBack) {
    const UINT code_page = 437;  // any but UTF-8
    // Set before the probes start, because this is the value they must put back. Were it UTF-8
    // already, a missing restore would go unnoticed.
    if (!SetConsoleOutputCP(code_page))
        GTEST_SKIP() << "this console has no code page to set (error " << GetLastError()
                     << "; Wine's console without a terminal behind it)";
    Probe list(L"--list --exact " + accented_case_wide, true);
    EXPECT_EQ(list.finish(), 0);
    Probe run(L"--exact plain", true);
    EXPECT_EQ(run.finish(), 0);
    const std::wstring shown = screen();
    EXPECT_NE(shown.find(accented_case_wide + L": test"), std::wstring::npos);
    EXPECT_NE(shown.find(L"test plain ... "), std::wstring::npos);
    // Searches without the escape character: a console that does not interpret the sequence would
    // show this visible rest of it.
    EXPECT_EQ(shown.find(L"[32m"), std::wstring::npos) << "colour only where the console reads escape sequences";
    EXPECT_EQ(GetConsoleOutputCP(), code_page);
}

TEST_F(OnAConsole, CtrlCStopsTheRunningCasesAndTheSuiteEndsAs130) {
    // The output goes to a pipe so that it can be read as it comes, while the probe is still
    // attached to the console and receives its Ctrl-C.
    Probe probe(L"--nocapture --exact waits_for_interrupt plain", false);
    // The interrupt must not be sent before the case is running, or it would test the start of the
    // program instead.
    ASSERT_TRUE(probe.wait_for("waiting for an interrupt")) << probe.output();
    // Group 0 addresses the processes that share this console, this one included.
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    // 130 is 128 plus 2, the number of SIGINT, as shells report a program stopped by Ctrl-C.
    EXPECT_EQ(probe.finish(), 130) << probe.output();
    const std::string output = probe.output();
    EXPECT_NE(output.find("kesh-e2e: interrupted; stopping the running tools and cleaning up (press Ctrl-C again "
                          "to stop at once)\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("test result: FAILED."), std::string::npos) << output;
    EXPECT_EQ(output.find("stopping at once"), std::string::npos) << output;
}

TEST_F(OnAConsole, ASecondCtrlCStopsAtOnceAfterTheLastResortCleanups) {
    Probe probe(L"--nocapture --exact ignores_interrupts", false);
    ASSERT_TRUE(probe.wait_for("deaf to interrupts")) << probe.output();
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    // Waiting for the notice proves that the first interrupt was taken, so the next one counts as
    // the second.
    ASSERT_TRUE(probe.wait_for("press Ctrl-C again")) << probe.output();
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_EQ(probe.finish(), 130) << probe.output();
    const std::string output = probe.output();
    const std::size_t stop = output.find("kesh-e2e: stopping at once\n");
    EXPECT_NE(stop, std::string::npos) << output;
    // The search begins at the stop line, so the cleanup must come after it and not merely
    // somewhere in the output.
    EXPECT_NE(output.find("[last-resort cleanup]", stop), std::string::npos) << output;
    EXPECT_EQ(output.find("test result:"), std::string::npos) << "no report after a stop at once: " << output;
}

}  // namespace
