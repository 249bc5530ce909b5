// A stand-in tool for the Windows tests of run_command: argv[1] names what it
// does. Every stream is read and written through its raw handle, so no byte
// is translated (no CR LF, no Ctrl-Z as the end of input).
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

HANDLE stdin_handle() { return GetStdHandle(STD_INPUT_HANDLE); }
HANDLE stdout_handle() { return GetStdHandle(STD_OUTPUT_HANDLE); }
HANDLE stderr_handle() { return GetStdHandle(STD_ERROR_HANDLE); }

void write_all(HANDLE handle, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
        if (!WriteFile(handle, data.data(), size, &written, nullptr))
            ExitProcess(90);
        data.remove_prefix(written);
    }
}

void say(std::string_view text) { write_all(stdout_handle(), text); }

// Reads standard input to its end; false when a read fails otherwise.
bool read_stdin(std::string* keep, std::uint64_t& total) {
    static char buffer[65536];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(stdin_handle(), buffer, sizeof buffer, &count, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE;
        if (count == 0)
            return true;
        total += count;
        if (keep != nullptr)
            keep->append(buffer, count);
    }
}

// Byte `at` of stream `stream` (1 or 2) of a flood: a pattern that no cut
// at a wrong place can reproduce.
char flood_byte(int stream, std::uint64_t at) { return static_cast<char>((at * 7 + at / 251 + static_cast<unsigned>(stream)) % 256); }

std::wstring self_path() {
    wchar_t path[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Starts this helper again with `mode`; returns the process, or null.
PROCESS_INFORMATION start_self(const wchar_t* mode, DWORD flags, bool inherit_stdout) {
    std::wstring line = L"\"" + self_path() + L"\" " + mode;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (inherit_stdout) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = stdout_handle();
        startup.hStdError = stdout_handle();
    }
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self_path().c_str(), line.data(), nullptr, nullptr, inherit_stdout, flags, nullptr, nullptr,
                        &startup, &info))
        info = PROCESS_INFORMATION{};
    return info;
}

// The object behind `value` is an event that is set: the one the test made
// (set, inheritable) came through.
bool holds_set_event(std::uintptr_t value) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags))
        return false;
    alignas(8) unsigned char buffer[1024] = {};
    ULONG size = 0;
    if (NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &size) < 0)
        return false;
    const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    const std::wstring_view name(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t));
    return name == L"Event" && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const char* arg = argc > 2 ? argv[2] : "0";

    if (mode == "exit")  // exit CODE: ends with CODE (decimal or 0x hex)
        ExitProcess(static_cast<UINT>(std::strtoul(arg, nullptr, 0)));

    if (mode == "echo") {  // stdin to stdout, byte for byte
        std::string input;
        std::uint64_t total = 0;
        if (!read_stdin(&input, total))
            return 91;
        say(input);
        return 0;
    }

    if (mode == "flood") {  // flood BYTES EXPECTED_INPUT: BYTES on each output, interleaved, while reading stdin
        const std::uint64_t bytes = std::strtoull(arg, nullptr, 10);
        const std::uint64_t expected = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
        std::uint64_t got = 0;
        bool read_ok = false;
        std::thread reader([&] { read_ok = read_stdin(nullptr, got); });
        constexpr std::uint64_t chunk = 100'003;  // not a divisor of anything the store uses
        std::string piece;
        for (std::uint64_t at = 0; at < bytes; at += chunk) {
            const std::uint64_t size = std::min(chunk, bytes - at);
            for (int stream = 1; stream <= 2; ++stream) {
                piece.resize(size);
                for (std::uint64_t i = 0; i < size; ++i) piece[i] = flood_byte(stream, at + i);
                write_all(stream == 1 ? stdout_handle() : stderr_handle(), piece);
            }
        }
        reader.join();
        return read_ok && got == expected ? 0 : 1;
    }

    if (mode == "close-stdin") {  // closes stdin without reading, then says so
        CloseHandle(stdin_handle());
        say("done");
        return 0;
    }

    if (mode == "hang") {  // says who it is, then never ends; with a path, makes that file once it has said so
        say("pid " + std::to_string(GetCurrentProcessId()) + "\n");
        if (argc > 2)
            CloseHandle(CreateFileA(arg, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        Sleep(INFINITE);
        return 0;
    }

    if (mode == "pattern") {  // byte i is i % 251 on both outputs, so a kept part shows where it came from
        const std::uint64_t size = std::strtoull(arg, nullptr, 10);
        std::string chunk(251 * 256, '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i % 251);
        for (std::uint64_t done = 0; done < size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
            write_all(stdout_handle(), std::string_view(chunk).substr(0, n));
            write_all(stderr_handle(), std::string_view(chunk).substr(0, n));
            done += n;
        }
        return 0;
    }

    if (mode == "sleep") {
        Sleep(INFINITE);
        return 0;
    }

    if (mode == "escape" || mode == "leave-behind") {  // tries to leave the job, then leaves a detached sleeper; prints its pid
        const PROCESS_INFORMATION away = start_self(L"sleep", CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS, false);
        if (away.hProcess != nullptr) {
            TerminateProcess(away.hProcess, 1);
            say("breakaway allowed\n");
        } else {
            say("breakaway refused\n");
        }
        const PROCESS_INFORMATION left = start_self(L"sleep", CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, false);
        if (left.hProcess == nullptr)
            return 1;
        say("pid " + std::to_string(left.dwProcessId) + "\n");
        return 0;
    }

    if (mode == "hold-stdout" || mode == "leave-holding-outputs") {  // leaves a sleeper holding its stdout and stderr; prints its pid
        const PROCESS_INFORMATION left = start_self(L"sleep", CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, true);
        if (left.hProcess == nullptr)
            return 1;
        say("pid " + std::to_string(left.dwProcessId) + "\n");
        return 0;
    }

    if (mode == "check-handle") {  // check-handle VALUE: exit 1 when the test's event came through, else 0
        return holds_set_event(static_cast<std::uintptr_t>(std::strtoull(arg, nullptr, 10))) ? 1 : 0;
    }

    return 99;
}
