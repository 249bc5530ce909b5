// The quoted command line and the environment block, given to a real Windows
// program (kesh_print_args) that prints what it received.
#include "process/command.h"
#include "process/command_line.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_handle.h"
#include "base/wide_text.h"
#include "tests/process/hostile_arguments.h"

namespace kesh_e2e {
namespace {

// What kesh_print_args received.
struct Received {
    std::vector<std::string> split_by_shell;  // CommandLineToArgvW(GetCommandLineW())
    std::vector<std::string> split_by_crt;    // wmain's argv
    std::vector<std::string> environment;
};

// kesh_print_args.exe, built beside this test program.
std::string print_args_path() {
    // GetModuleFileNameW returns the buffer size when the path does not fit, so length >= size
    // means a truncated path, not success.
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0 || length >= self.size()) throw std::runtime_error("GetModuleFileNameW failed");
    self.resize(length);
    return narrow(self.substr(0, self.find_last_of(L"\\/") + 1)) + "kesh_print_args.exe";
}

// Call it right after the failing call: another Windows call in between may overwrite the thread's
// last error.
std::string error_text(const char* what) { return std::string(what) + " failed, error " + std::to_string(GetLastError()); }

// Runs kesh_print_args with `args` on a command line of quote_windows_command_line,
// with `environment` (a block of build_environment_block; null: this process's own).
std::string run_print_args(const std::vector<std::string>& args, const std::wstring* environment) {
    const std::string program = print_args_path();
    // Not const, because CreateProcessW may write into the command line buffer it is given.
    std::wstring line = widen(quote_windows_command_line(program, args));

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inheritable, 0)) throw std::runtime_error(error_text("CreatePipe"));
    UniqueHandle read_end(read_raw);
    UniqueHandle write_end(write_raw);
    // Both pipe ends were created inheritable; the child needs only the write end, so the read end
    // is kept out of it.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    UniqueHandle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, 0, nullptr));
    if (!null_input) throw std::runtime_error(error_text("CreateFileW(NUL)"));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input.get();
    startup.hStdOutput = write_end.get();
    startup.hStdError = write_end.get();
    PROCESS_INFORMATION started{};
    const std::wstring wide_program = widen(program);
    // The program's path is passed separately too, so a quoting mistake changes the arguments seen
    // but not which program starts. TRUE lets the child inherit the standard handles; without
    // CREATE_UNICODE_ENVIRONMENT the UTF-16 block would be read as ANSI text.
    if (!CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                        environment != nullptr ? const_cast<wchar_t*>(environment->data()) : nullptr, nullptr,
                        &startup, &started)) {
        throw std::runtime_error(error_text("CreateProcessW"));
    }
    UniqueHandle process(started.hProcess);
    UniqueHandle thread(started.hThread);
    write_end.reset();  // the child's copy is the last: end of file when it exits

    constexpr std::size_t kMaxOutput = 16 << 20;
    std::string output;
    char buffer[65536];
    DWORD got = 0;
    // ReadFile fails with a broken pipe once the last write end is closed; that is the normal way
    // out of the loop.
    while (output.size() < kMaxOutput && ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        output.append(buffer, got);
    }
    // Waiting comes after the reading: a child with more output than the pipe holds blocks in its
    // write, and would never exit if nobody read first.
    WaitForSingleObject(process.get(), INFINITE);
    // Starts as a failure, so that a failed GetExitCodeProcess is not taken for success.
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    if (code != 0) throw std::runtime_error("kesh_print_args exited with " + std::to_string(code) + ": " + output);
    return output;
}

// Reads one list "<label> <count>\n" then "<length>:<bytes>\n" per item.
std::vector<std::string> read_list(std::string_view& text, std::string_view label) {
    // Consumes the list from the front of text, so that the next call starts at the following
    // list. For "wmain 2\n3:a b\n0:\n" the header gives count 2 and the items are "a b" and the
    // empty string.
    const std::size_t eol = text.find('\n');
    const std::string_view header = text.substr(0, eol);
    if (eol == std::string_view::npos || header.substr(0, label.size()) != label)
        throw std::runtime_error("expected the list " + std::string(label) + " at: " + std::string(text.substr(0, 80)));
    const std::size_t count = std::stoul(std::string(header.substr(label.size() + 1)));
    text.remove_prefix(eol + 1);
    std::vector<std::string> items;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t colon = text.find(':');
        // The length counts bytes, so an item may itself hold newlines or colons. For "3:a b\n"
        // colon is 1, the item starts at 2, and 1 + 1 + 3 + 1 = 6 bytes go, the last being the
        // newline.
        const std::size_t length = std::stoul(std::string(text.substr(0, colon)));
        items.emplace_back(text.substr(colon + 1, length));
        text.remove_prefix(colon + 1 + length + 1);
    }
    return items;
}

Received run_and_read(const std::vector<std::string>& args, const std::wstring* environment = nullptr) {
    const std::string output = run_print_args(args, environment);
    // read_list moves this view forward, so the three calls must follow the order in which the
    // lists were printed.
    std::string_view text(output);
    Received r;
    r.split_by_shell = read_list(text, "CommandLineToArgvW");
    r.split_by_crt = read_list(text, "wmain");
    r.environment = read_list(text, "environment");
    return r;
}

// Checks the two parsers apart, so a failure tells which one disagrees. Both must also give back
// argv[0] as the plain path, without its quotes on the line.
void expect_arrived(const std::vector<std::string>& args) {
    std::vector<std::string> expected{print_args_path()};
    expected.insert(expected.end(), args.begin(), args.end());
    const Received r = run_and_read(args);
    EXPECT_EQ(r.split_by_shell, expected) << "CommandLineToArgvW; line: " << quote_windows_command_line(expected[0], args);
    EXPECT_EQ(r.split_by_crt, expected) << "C runtime; line: " << quote_windows_command_line(expected[0], args);
}

TEST(WindowsCommandLine, HostileArgumentsArriveUnchangedInBothParsers) {
    expect_arrived(test::hostile_arguments());
    for (const std::string& arg : test::hostile_arguments()) expect_arrived({arg});
    expect_arrived({});
}

// An environment block from entries, as GetEnvironmentStringsW gives one.
std::wstring block_of(const std::vector<std::wstring>& entries) {
    // Each entry brings its own NUL and one more ends the block: A=1 alone gives A=1\0\0. An empty
    // list gets an extra NUL, so it too ends in two.
    std::wstring block;
    for (const std::wstring& e : entries) block += e + L'\0';
    if (block.empty()) block += L'\0';
    return block + L'\0';
}

std::vector<std::wstring> entries_of(const std::wstring& block) {
    std::vector<std::wstring> entries;
    for (const wchar_t* p = block.c_str(); *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    return entries;
}

TEST(WindowsEnvironmentBlock, ReplacesKeysWhateverTheirCaseAndSortsAsWindowsDoes) {
    struct Case {
        const char* what;
        std::vector<std::wstring> parent;
        EnvSettings settings;
        std::vector<std::wstring> block;
    };
    // Expected order goes by name without case, not by whole entry: A=a comes before A1=x because
    // A is a prefix of A1, though '=' (0x3D) is above '1' (0x31). 0=zero precedes the drive
    // entries because '0' (0x30) is below '='.
    const std::vector<Case> cases = {
        {"a key of another case replaces, in the setting's spelling",
         {L"=C:=C:\\dir", L"Path=C:\\old", L"TEMP=C:\\t"},
         {{"PATH", "C:\\new"}},
         {L"=C:=C:\\dir", L"PATH=C:\\new", L"TEMP=C:\\t"}},
        {"every parent entry of the key goes",
         {L"PATH=1", L"Path=2", L"path=3"},
         {{"pAtH", "4"}},
         {L"pAtH=4"}},
        {"the later of two settings of a key wins, whatever the case",
         {L"A=0"},
         {{"KESH_X", "one"}, {"kesh_x", "two"}, {"A", "1"}},
         {L"A=1", L"kesh_x=two"}},
        {"new keys are sorted in; a prefix comes first; '=' entries stay",
         {L"=D:=D:\\", L"=C:=C:\\", L"B=2", L"A1=x"},
         {{"A", "a"}, {"b_", "c"}, {"0", "zero"}},
         {L"0=zero", L"=C:=C:\\", L"=D:=D:\\", L"A=a", L"A1=x", L"B=2", L"b_=c"}},
        {"entries the parent holds twice that no setting names pass unchanged",
         {L"X=1", L"x=2"},
         {{"Y", ""}},
         {L"X=1", L"x=2", L"Y="}},
        {"non-ASCII names compare without case too",
         {L"KESH_\u00dc=parent"},
         {{"kesh_\xc3\xbc", "\xe6\x97\xa5\xe6\x9c\xac"}},
         {L"kesh_\u00fc=\u65e5\u672c"}},
        {"an empty parent", {}, {{"K", "v"}}, {L"K=v"}},
        {"nothing at all", {}, {}, {}},
    };
    for (const Case& c : cases) {
        const std::wstring parent = block_of(c.parent);
        const std::wstring block = build_environment_block(parent.c_str(), c.settings);
        EXPECT_EQ(entries_of(block), c.block) << c.what;
        // Guards the substr below: with a shorter block, size() - 2 would wrap around.
        ASSERT_GE(block.size(), 2u) << c.what;
        EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0')) << c.what << ": not ended by two NULs";
        // entries_of stops at the first empty string and cannot see what follows it; comparing
        // whole blocks can.
        EXPECT_EQ(block, block_of(c.block)) << c.what << ": stray NULs";
    }
    EXPECT_EQ(entries_of(build_environment_block(nullptr, {{"K", "v"}})), std::vector<std::wstring>{L"K=v"});
}

TEST(WindowsEnvironmentBlock, RefusesWhatWouldCorruptTheBlock) {
    // The explicit lengths keep the embedded NULs, at which a plain literal would be cut. The
    // valid OK entry comes first to show that later settings are checked too. "\xc3" is a lead
    // byte without its second byte.
    const std::vector<std::pair<EnvSettings, std::string>> cases = {
        {{{"", "v"}}, "empty name"},
        {{{"A=B", "v"}}, "'='"},
        {{{"=C:", "C:\\"}}, "'='"},
        {{{std::string("A\0B", 3), "v"}}, "NUL"},
        {{{"OK", "v"}, {"A", std::string("x\0y", 3)}}, "NUL"},
        {{{"A", "\xff"}}, "UTF-8"},
        {{{"\xc3", "v"}}, "UTF-8"},
    };
    const std::wstring parent = block_of({L"A=1"});
    for (const auto& [settings, says] : cases) {
        try {
            build_environment_block(parent.c_str(), settings);
            ADD_FAILURE() << "accepted a setting whose refusal would say " << says;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        }
    }
}

// Returns every entry whose name matches without case, so comparing with a one-element list proves
// both the value and that no duplicate exists.
std::vector<std::string> named(const std::vector<std::string>& environment, std::string_view name) {
    std::vector<std::string> found;
    for (const std::string& entry : environment) {
        // Searching from 1 skips the leading '=' of a drive entry: "=Q:=Q:\kept" has the name
        // "=Q:".
        const std::size_t equals = entry.find('=', 1);
        const std::wstring key = widen(entry.substr(0, equals));
        const std::wstring wanted = widen(name);
        if (CompareStringOrdinal(key.data(), static_cast<int>(key.size()), wanted.data(),
                                 static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL) {
            found.push_back(entry);
        }
    }
    return found;
}

TEST(WindowsEnvironmentBlock, ChildSeesOneEntryPerKeyAndTheDriveEntries) {
    // This process's environment, with a Path spelled as Windows spells it and a drive entry.
    std::vector<std::wstring> parent;
    wchar_t* own = GetEnvironmentStringsW();
    ASSERT_NE(own, nullptr);
    for (const wchar_t* p = own; *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::string entry = narrow(p);
        // This process's own PATH and =Q: are left out, whatever their spelling, so that the
        // entries added below are the only ones.
        if (named({entry}, "PATH").empty() && named({entry}, "=Q:").empty()) parent.push_back(p);
    }
    FreeEnvironmentStringsW(own);
    parent.push_back(L"Path=C:\\from-parent;C:\\windows\\system32");
    parent.push_back(L"=Q:=Q:\\kept");
    parent.push_back(L"Kesh_Mixed=parent");
    const std::wstring parent_block = block_of(parent);

    // KESH_MIXED meets three spellings: the parent's is replaced and the later of the two settings
    // wins, hence kesh_mixed=two. KESH_TEXT puts a second '=' into a value.
    const std::wstring block = build_environment_block(
        parent_block.c_str(), {{"PATH", "C:\\windows\\system32;C:\\set"},
                               {"KESH_MIXED", "one"},
                               {"kesh_mixed", "two"},
                               {"KESH_TEXT", "Grüße, 日本語 😀 \"quoted\" a=b"}});
    const Received r = run_and_read({"x"}, &block);

    EXPECT_EQ(named(r.environment, "PATH"), std::vector<std::string>{"PATH=C:\\windows\\system32;C:\\set"});
    EXPECT_EQ(named(r.environment, "KESH_MIXED"), std::vector<std::string>{"kesh_mixed=two"});
    EXPECT_EQ(named(r.environment, "KESH_TEXT"), std::vector<std::string>{"KESH_TEXT=Grüße, 日本語 😀 \"quoted\" a=b"});
    EXPECT_EQ(named(r.environment, "=Q:"), std::vector<std::string>{"=Q:=Q:\\kept"});
}

TEST(WindowsEnvironmentBlock, OwnEnvironmentPassesWithTheSettingsOver) {
    // Taken from a child started without a block, so the same program prints both sides. Order is
    // not compared.
    const std::vector<std::string> own = run_and_read({}).environment;
    const std::wstring block = build_environment_block({{"KESH_ONLY", "x"}});
    const Received r = run_and_read({}, &block);
    for (const std::string& entry : own) {
        EXPECT_NE(std::find(r.environment.begin(), r.environment.end(), entry), r.environment.end())
            << "lost: " << entry;
    }
    EXPECT_EQ(named(r.environment, "KESH_ONLY"), std::vector<std::string>{"KESH_ONLY=x"});
}

}  // namespace
}  // namespace kesh_e2e
