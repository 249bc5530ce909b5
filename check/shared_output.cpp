/*
 * Holds one mutex across write and flush, and also while reading the stream's state, which writes
 * may change.
 */
#include "check/shared_output.h"

namespace kesh_e2e {

void SharedOutput::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
}

bool SharedOutput::good() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(out_);
}

}  // namespace kesh_e2e
