// The program entry on Windows: the arguments come from the wide command
// line, and standard output is set up for a report in UTF-8 for the time of
// the run.
#include "runner/program.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/cleanup_registry.h"
#include "base/wide_text.h"
#include "runner/runner.h"

namespace kesh_e2e {
namespace {

// The arguments in UTF-8. The narrow argv that main receives is in the ANSI
// code page, which turns every character it lacks into '?'.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count); wide != nullptr) {
        std::vector<std::string> args;
        for (int i = 0; i < count; ++i)
            args.push_back(narrow(wide[i]));
        LocalFree(wide);
        return args;
    }
    return std::vector<std::string>(argv, argv + argc);
}

// Standard output as the report needs it while the run lasts: its bytes
// unchanged (no "\n" made "\r\n"), read as UTF-8 by a console, and escape
// sequences understood by a console that can. The console's code page and
// mode belong to every program attached to it, so both are given back when
// the run ends, or by the last-resort cleanups when it stops at once.
class ConsoleOutput {
public:
    ConsoleOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
        if (!GetConsoleMode(out_, &old_mode_))
            return;  // a file, a pipe or the null device: no terminal
        is_console_ = true;
        old_code_page_ = GetConsoleOutputCP();
        SetConsoleOutputCP(CP_UTF8);
        terminal_ = (old_mode_ & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                    SetConsoleMode(out_, old_mode_ | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        cleanup_ = register_cleanup(CleanupStage::remove_files, [this] { restore(); });
    }
    ~ConsoleOutput() {
        if (!is_console_)
            return;
        std::cout.flush();
        unregister_cleanup(cleanup_);
        restore();
    }
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    // A console that shows colours: without escape sequences understood,
    // they would show as text.
    bool terminal() const noexcept { return terminal_; }

private:
    void restore() noexcept {
        SetConsoleMode(out_, old_mode_);
        SetConsoleOutputCP(old_code_page_);
    }

    HANDLE out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD old_mode_ = 0;
    UINT old_code_page_ = 0;
    bool is_console_ = false;
    bool terminal_ = false;
    CleanupId cleanup_ = 0;
};

// The file this program was started from.
std::filesystem::path own_executable() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            return {};
        if (length < name.size())
            return std::filesystem::path(name.substr(0, length));
        name.resize(name.size() * 2);
    }
}

// The PATH in UTF-8, for --kesh NAME.
std::string search_path() {
    const wchar_t* value = _wgetenv(L"PATH");
    return value != nullptr ? narrow(value) : std::string();
}

}  // namespace

int run_program(CaseTable table, const std::filesystem::path& tool, int argc, char** argv, CaseTable stress,
                void (*before_cases)(std::ostream& notes), std::vector<std::filesystem::path> jail_also_writable) {
    const std::vector<std::string> arguments = utf8_arguments(argc, argv);
    std::vector<std::string_view> args(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    const std::string_view program = arguments.empty() ? "kesh-e2e" : arguments.front();
    std::ios::sync_with_stdio(false);
    ConsoleOutput console;
    const SuiteOutcome outcome = run_suite(table, installed_tool(tool, own_executable()), program, args,
                                           {std::cout, std::cerr, console.terminal(), true, search_path(), before_cases,
                                            std::move(jail_also_writable)},
                                           stress);
    std::cout.flush();
    return exit_status(outcome);
}

}  // namespace kesh_e2e
