// The bench programs' way out of a failed step: a message and status 1.
#pragma once

#include <exception>
#include <iostream>
#include <string_view>

#include "suite/check.h"

namespace kesh_e2e::bench {

// Runs `body` and returns its status; a failed fixture step (a CaseFailure,
// which is no std::exception) or an exception is printed to stderr, after
// `program`, and gives 1.
template <class Body>
int run_main(std::string_view program, Body&& body) {
    try {
        return body();
    } catch (const CaseFailure& failure) {
        std::cerr << program << ": " << failure.message << '\n';
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << '\n';
    }
    return 1;
}

}  // namespace kesh_e2e::bench
