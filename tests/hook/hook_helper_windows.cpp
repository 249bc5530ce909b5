// A stand-in kesh for the hook tests on Windows. As the hook runners fix its
// arguments, what it does comes from KESH_SESSION_ID (the POSIX helper,
// tests/process/helper.cpp, answers the same sessions). Every stream is used
// through its raw handle, so no byte is translated.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void write_all(DWORD which, std::string_view data) {
    const HANDLE handle = GetStdHandle(which);
    while (!data.empty()) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
        if (!WriteFile(handle, data.data(), size, &written, nullptr))
            ExitProcess(90);
        data.remove_prefix(written);
    }
}

void out(std::string_view text) { write_all(STD_OUTPUT_HANDLE, text); }

std::string read_stdin() {
    std::string input;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
        input.append(buffer, got);
    return input;
}

std::string env_or_unset(const char* key) {
    const char* value = std::getenv(key);
    return value != nullptr ? value : "(unset)";
}

[[noreturn]] void hang() {
    for (;;)
        Sleep(INFINITE);
}

// Starts a copy of itself that sleeps holding this one's stdout and stderr,
// says "started <own pid> <holder pid>" and ends.
[[noreturn]] void leave_background_holder() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        ExitProcess(91);
    out("started " + std::to_string(GetCurrentProcessId()) + " " + std::to_string(info.dwProcessId) + "\n");
    ExitProcess(0);
}

int hook(int argc, char** argv) {
    const std::string sid = env_or_unset("KESH_SESSION_ID");
    if (sid == "exit-3") {
        read_stdin();
        return 3;
    }
    if (sid == "silent") {
        read_stdin();
        return 0;
    }
    if (sid == "newline") {
        read_stdin();
        out("line\n");
        return 0;
    }
    if (sid == "bad-bytes") {
        read_stdin();
        out("\x66\xFF\x6F");
        return 0;
    }
    if (sid == "hang") {
        out("partial output\n");
        write_all(STD_ERROR_HANDLE, "some error\n");
        hang();
    }
    if (sid == "background")
        leave_background_holder();
    // Anything else: say what arrived.
    out("arg=" + std::string(argv[1]) + "\nargc=" + std::to_string(argc) + "\n");
    for (const char* key : {"HOME", "USERPROFILE", "QEN_HOME", "KESH_SESSION_ID"})
        out(std::string(key) + "=" + env_or_unset(key) + "\n");
    out("stdin=" + read_stdin() + "\neof\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 64;
    const std::string_view mode = argv[1];
    if (mode == "hook-check" || mode == "hook-idle")
        return hook(argc, argv);
    if (mode == "report") {  // the four variables
        for (const char* key : {"HOME", "USERPROFILE", "QEN_HOME", "KESH_SESSION_ID"})
            out(std::string(key) + "=" + env_or_unset(key) + "\n");
        return 0;
    }
    if (mode == "hang") {
        out("hanging\n");
        hang();
    }
    if (mode == "sleep") {
        Sleep(600'000);
        return 0;
    }
    return 64;
}
