// Prints what a Windows program was given, for the command-line tests:
// its arguments as CommandLineToArgvW splits GetCommandLineW(), as the C
// runtime split them for wmain, and its environment block. Each list is a
// line "<label> <count>", then per item "<byte length>:<UTF-8 bytes>" and a
// line feed, so that items holding line breaks read back whole.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

void append_list(std::string& out, const char* label, const std::vector<std::string>& items) {
    out += label;
    out += ' ' + std::to_string(items.size()) + '\n';
    for (const std::string& item : items) out += std::to_string(item.size()) + ':' + item + '\n';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::string out;

    std::vector<std::string> items;
    int count = 0;
    if (wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) items.push_back(narrow(split[i], std::wcslen(split[i])));
        LocalFree(split);
    }
    append_list(out, "CommandLineToArgvW", items);

    items.clear();
    for (int i = 0; i < argc; ++i) items.push_back(narrow(argv[i], std::wcslen(argv[i])));
    append_list(out, "wmain", items);

    items.clear();
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) items.push_back(narrow(p, std::wcslen(p)));
        FreeEnvironmentStringsW(block);
    }
    append_list(out, "environment", items);

    const HANDLE stdout_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    for (std::size_t done = 0; done < out.size();) {
        DWORD written = 0;
        if (!WriteFile(stdout_handle, out.data() + done, static_cast<DWORD>(out.size() - done), &written, nullptr))
            return 2;
        done += written;
    }
    return 0;
}
