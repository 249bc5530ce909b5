/*
 * Pins the wording of operating system errors, given either as a plain number or as a
 * std::error_code.
 */
#include "base/error_text.h"

#include <gtest/gtest.h>

namespace kesh_e2e {
namespace {

TEST(OsErrorText, SystemTextAndNumber) {
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kesh_e2e
