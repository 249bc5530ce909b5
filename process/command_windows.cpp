// The environment block of a Windows child.
#include "process/command.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/text_cut.h"
#include "base/utf8.h"
#include "base/wide_text.h"

namespace kesh_e2e {
namespace {

// Names compared as Windows compares variable names: ordinal, ignoring case.
int compare_names(std::wstring_view a, std::wstring_view b) {
    // Returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN, or 0 on failure, so callers compare
    // with the constants and not with the sign. The lengths are passed because a name is a view
    // into a longer entry with no NUL after it.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

bool same_name(std::wstring_view a, std::wstring_view b) { return compare_names(a, b) == CSTR_EQUAL; }

// The name of an entry: up to its first '=' after the first character, so
// that "=C:=C:\\dir" is named "=C:". An entry without '=' is all name.
std::wstring_view name_of(std::wstring_view entry) {
    const std::size_t equals = entry.find(L'=', 1);
    return equals == std::wstring_view::npos ? entry : entry.substr(0, equals);
}

// Throws on the first rule that a setting breaks; an empty value is accepted. An empty key or one
// with '=' would also mislead name_of: an empty key with value "x" makes "=x", which it reads as
// all name.
void require_valid_setting(const std::string& key, const std::string& value) {
    const std::string named = "environment variable '" + shown_in_message(key) + "'";
    if (key.empty()) {
        throw std::invalid_argument("an environment variable with an empty name was set; give every variable a name");
    }
    if (key.find('=') != std::string::npos) {
        throw std::invalid_argument(named + " has '=' in its name, which would end the name early; "
                                            "name it without '='");
    }
    if (key.find('\0') != std::string::npos) {
        throw std::invalid_argument(named + " has a NUL in its name, which would end the entry early; "
                                            "name it without NUL");
    }
    if (value.find('\0') != std::string::npos) {
        throw std::invalid_argument("the value of " + named +
                                    " holds a NUL, which would end the entry early; set it without NUL");
    }
    if (!is_valid_utf8(key) || !is_valid_utf8(value)) {
        throw std::invalid_argument(named + " is not valid UTF-8 in its name or value, so it cannot reach a "
                                            "Windows program unchanged; set text, or encode the bytes");
    }
}

struct EnvironmentStringsFree {  // not FreeEnvironmentStrings: a macro under UNICODE
    void operator()(wchar_t* block) const noexcept { FreeEnvironmentStringsW(block); }
};

}  // namespace

// Validates every setting before building anything, reduces the settings to one per name, adds the
// parent's entries that they do not replace, then sorts and joins. `removed` filters the parent's
// entries only, so a setting of a removed name still reaches the child.
std::wstring build_environment_block(const wchar_t* parent, const EnvSettings& settings,
                                     const std::vector<std::string>& removed) {
    std::vector<std::wstring> gone;
    gone.reserve(removed.size());
    for (const std::string& key : removed) gone.push_back(widen(key));
    for (const auto& [key, value] : settings) require_valid_setting(key, value);

    // The settings, one per name: the later of two settings of a name wins, in its own spelling.
    std::vector<std::wstring> set;
    set.reserve(settings.size());
    for (const auto& [key, value] : settings) {
        std::wstring entry = widen(key) + L'=' + widen(value);
        const std::wstring_view name = name_of(entry);
        // Path=a followed by PATH=b leaves the single entry PATH=b. `name` is a view into `entry`,
        // so the search has to finish before `entry` is moved from.
        const auto earlier =
            std::find_if(set.begin(), set.end(), [&](const std::wstring& e) { return same_name(name_of(e), name); });
        if (earlier != set.end()) {
            *earlier = std::move(entry);
        } else {
            set.push_back(std::move(entry));
        }
    }

    std::vector<std::wstring> entries;
    if (parent != nullptr) {
        // Each step passes one entry and its NUL; the empty entry formed by the block's last NUL
        // ends the loop. For "A=1\0B=2\0\0", p advances by 4 twice and then stops.
        for (const wchar_t* p = parent; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring_view entry(p);
            const std::wstring_view name = name_of(entry);
            const bool replaced =
                std::any_of(set.begin(), set.end(), [&](const std::wstring& e) { return same_name(name_of(e), name); }) ||
                std::any_of(gone.begin(), gone.end(), [&](const std::wstring& g) { return same_name(g, name); });
            if (!replaced) entries.emplace_back(entry);
        }
    }
    // `set` is left with moved-from strings, so this comes after the loop above, which still
    // compares names against it.
    entries.insert(entries.end(), std::make_move_iterator(set.begin()), std::make_move_iterator(set.end()));

    // Stable, so that entries of one name the parent itself holds twice keep their order.
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        // Compares names, not whole entries, because '=' sorts after the digits: as whole entries
        // "A1=x" would come before "A=x", while the name A belongs before A1.
        return compare_names(name_of(a), name_of(b)) == CSTR_LESS_THAN;
    });

    std::wstring block;
    // A=1 and B=2 become "A=1\0B=2\0", and the NUL added after the loop closes the block at 9
    // characters.
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    if (block.empty()) block += L'\0';  // an empty block is still two NULs
    block += L'\0';
    return block;
}

std::wstring build_environment_block(const EnvSettings& settings, const std::vector<std::string>& removed) {
    // The owner frees the system's block even when the call below throws for a bad setting. The
    // returned string holds its own copy of the text, so it does not depend on that block.
    const std::unique_ptr<wchar_t, EnvironmentStringsFree> parent(GetEnvironmentStringsW());
    if (parent == nullptr) {
        throw std::runtime_error("could not read this process's environment (GetEnvironmentStringsW failed, error " +
                                 std::to_string(GetLastError()) + "); the system may be out of memory");
    }
    return build_environment_block(parent.get(), settings, removed);
}

}  // namespace kesh_e2e
