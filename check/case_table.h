// The constant table of cases that the runner is handed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kesh_e2e {

enum class CaseKind { unit, integration, documentation };

struct CaseEntry {
    std::string_view name;
    bool ignored = false;
    std::string_view ignore_message;
    std::string_view source_file;
    std::uint32_t start_line = 0;
    std::uint32_t start_column = 0;  // where the function's name begins, from 1
    std::uint32_t end_line = 0;
    std::uint32_t end_column = 0;  // just past the name's last character
    bool should_fail = false;
    CaseKind kind = CaseKind::integration;
    void (*function)() = nullptr;
};

using CaseTable = std::span<const CaseEntry>;

}  // namespace kesh_e2e
