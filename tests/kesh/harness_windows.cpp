// How the tests start kesh and make their scratch directories on Windows.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "harness.h"

namespace kesh_test {

namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

// Sole owner of a HANDLE; null and INVALID_HANDLE_VALUE are both "none".
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) noexcept : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const noexcept { return handle_; }
    void reset() noexcept {
        if (handle_ != nullptr) {
            CloseHandle(std::exchange(handle_, nullptr));
        }
    }

private:
    HANDLE handle_ = nullptr;
};

struct Pipe {
    Handle read;
    Handle write;
};

// Neither end is inheritable: the child's end is duplicated as inheritable
// only while the spawn lock is held (see spawn_kesh).
Pipe make_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0)) {
        throw_last_error("CreatePipe");
    }
    return {Handle(read), Handle(write)};
}

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes double only before a quote, which is then escaped too.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(backslashes * 2, L'\\');  // before the closing quote
    quoted += L'"';
    return quoted;
}

bool same_key(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(x) == std::towupper(y);
           });
}

// The test's environment with the changes, as a block for CreateProcessW.
// Windows variable names ignore case, so a change replaces any spelling.
std::wstring child_environment(const EnvChanges& changes) {
    std::wstring block;
    wchar_t* const strings = GetEnvironmentStringsW();
    if (strings == nullptr) {
        throw_last_error("GetEnvironmentStringsW");
    }
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // Entries such as "=C:=C:\dir" keep a drive's directory; their name starts after the first '='.
        const std::wstring_view key = text.substr(0, text.find(L'=', 1));
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const auto& change) { return same_key(widen(change.first), key); });
        if (!changed) {
            block.append(text);
            block += L'\0';
        }
    }
    FreeEnvironmentStringsW(strings);
    for (const auto& [key, value] : changes) {
        if (value) {
            block += widen(key) + L"=" + widen(*value);
            block += L'\0';
        }
    }
    block += L'\0';
    return block;
}

fs::path kesh_path() {
    std::wstring module(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
        if (size == 0) {
            throw_last_error("GetModuleFileNameW");
        }
        if (size < module.size()) {
            module.resize(size);
            break;
        }
        module.resize(module.size() * 2);
    }
    return fs::path(module).parent_path() / L"kesh.exe";
}

// Only one thread at a time makes handles inheritable and starts a child,
// so that no child inherits the pipes of another test thread's child.
std::mutex spawn_lock;

Handle inheritable_copy(const Handle& handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle.get(), GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        throw_last_error("DuplicateHandle");
    }
    return Handle(copy);
}

// Starts kesh with the given standard streams; returns the process handle.
Handle spawn_kesh(const std::vector<std::string>& args, const EnvChanges& env, const Handle& in, const Handle& out,
                  const Handle& err) {
    const std::wstring exe = kesh_path().native();
    std::wstring command_line = quote(exe);
    for (const std::string& arg : args) {
        command_line += L" " + quote(widen(arg));
    }
    std::wstring environment = child_environment(env);

    const std::lock_guard lock(spawn_lock);
    const Handle child_in = inheritable_copy(in);
    const Handle child_out = inheritable_copy(out);
    const Handle child_err = inheritable_copy(err);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in.get();
    startup.hStdOutput = child_out.get();
    startup.hStdError = child_err.get();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr, &startup,
                        &process)) {
        throw_last_error("cannot start " + utf8(exe));
    }
    CloseHandle(process.hThread);
    return Handle(process.hProcess);
}

// Sole owner of a started child: waits for it, killing it first if it was never waited for.
class Child {
public:
    explicit Child(Handle process) noexcept : process_(std::move(process)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (process_.get() != nullptr) {
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), INFINITE);
        }
    }
    int wait() {
        WaitForSingleObject(process_.get(), INFINITE);
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) {
            throw_last_error("GetExitCodeProcess");
        }
        process_.reset();
        return static_cast<int>(code);
    }

private:
    Handle process_;
};

// Writes what the child takes of `input`; a child that closed its input early just gets less.
void feed(Handle input_end, std::string_view input) {
    while (!input.empty()) {
        DWORD n = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(input.size(), 1u << 16));
        if (!WriteFile(input_end.get(), input.data(), size, &n, nullptr)) {
            return;  // the child has closed its input (ERROR_NO_DATA, ERROR_BROKEN_PIPE)
        }
        input.remove_prefix(n);
    }
}

// Reads a pipe to its end: the end comes when every writer has closed it.
std::string drain(const Handle& pipe) {
    std::string data;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
        data.append(buffer, n);
    }
    return data;
}

}  // namespace

fs::path make_scratch_directory() {
    static std::atomic<unsigned> counter{0};
    const fs::path temp = fs::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const fs::path dir = temp / ("kesh-test." + std::to_string(GetCurrentProcessId()) + "-" +
                                     std::to_string(GetTickCount64()) + "-" + std::to_string(counter++));
        if (fs::create_directory(dir)) {
            return dir;
        }
    }
    throw std::runtime_error("cannot make a new directory in " + utf8(temp));
}

std::string kesh_executable() { return utf8(kesh_path()); }

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

HeldOpen::HeldOpen(const fs::path& path)
    : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE) {
        throw_last_error("open " + utf8(path));
    }
}

HeldOpen::~HeldOpen() { release(); }

void HeldOpen::release() noexcept {
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
    }
}

Outcome run_kesh(const std::vector<std::string>& args, const EnvChanges& env, std::string_view input,
                 bool stdout_broken) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Child child(spawn_kesh(args, env, in.read, out.write, err.write));
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (stdout_broken) {
        out.read.reset();
    }
    Outcome run;
    std::thread feeder(feed, std::move(in.write), input);
    std::thread err_reader([&] { run.err = drain(err.read); });
    if (!stdout_broken) {
        run.out = drain(out.read);
    }
    feeder.join();
    err_reader.join();
    run.code = child.wait();
    return run;
}

}  // namespace kesh_test
