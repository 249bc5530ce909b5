// One stream that the case threads (live output under --nocapture) and the
// runner's reporters write to at once: each piece arrives whole.
#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

namespace kesh_e2e {

class SharedOutput {
public:
    explicit SharedOutput(std::ostream& out) : out_(out) {}
    SharedOutput(const SharedOutput&) = delete;
    SharedOutput& operator=(const SharedOutput&) = delete;

    // Writes `text` and flushes, as one piece.
    void write(std::string_view text);
    // False once a write has failed (a full disk, a closed pipe).
    bool good() const;

private:
    mutable std::mutex mutex_;
    std::ostream& out_;
};

}  // namespace kesh_e2e
