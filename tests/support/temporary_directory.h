// A directory a test makes for itself, removed with everything in it however
// the test ends, a failed assertion included.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "tests/support/unique_name.h"

namespace kesh_e2e::test {

class TemporaryDirectory {
public:
    // A new directory named after `name` and this run, in `parent`.
    explicit TemporaryDirectory(std::string_view name,
                                const std::filesystem::path& parent = std::filesystem::temp_directory_path())
        : path_(parent / unique_to_this_run(name)) {
        std::filesystem::create_directories(path_);
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kesh_e2e::test
