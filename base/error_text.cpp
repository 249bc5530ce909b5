/*
 * Adds the number to an error's text and words an error_code by its category, since a system value
 * may be a Windows code while a generic one is an errno.
 */
#include "base/error_text.h"

namespace kesh_e2e {

std::string os_error_text(int errnum) {
    std::string text = error_text(errnum);
    text.append(" (os error ").append(std::to_string(errnum)).append(")");
    return text;
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category())
        return system_error_text(error.value());
    if (error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

}  // namespace kesh_e2e
