/*
 * Builds the whole line in memory first, so that it reaches stderr in one fwrite call.
 */
#include "failure.h"

#include <cstdio>

namespace kesh {

void report(std::string_view message) noexcept {
    std::string line = "kesh: ";
    for (char c : message) {
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kesh
