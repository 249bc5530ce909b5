#include <gtest/gtest.h>

#include <string>

#include "check/check.h"
#include "tests/support/case_text.h"

namespace kesh_e2e {
namespace {

// Reads like the cases' own paths, so a check's source text is what they show.
struct FakePath {
    bool present;
    FakePath join(const char*) const { return *this; }
    bool exists() const { return present; }
};

// The failure that `body` ends with; a body that does not fail is a test
// failure here, and "<passed>" is returned.
template <class Body>
CaseFailure caught(Body body) {
    if (std::optional<CaseFailure> failure = test::failure_of(body))
        return *failure;
    ADD_FAILURE() << "the check did not fail";
    return {"<passed>", std::source_location::current()};
}

// The text `body` fails with, "<passed>" when it does not fail.
template <class Body>
std::string failure_of(Body body) {
    const std::optional<CaseFailure> failure = test::failure_of(body);
    return failure ? failure->message : "<passed>";
}

TEST(CheckForms, BooleanCheckWithoutMessageShowsTheConditionAsWritten) {
    std::string text = failure_of([] {
        FakePath perch{true};
        CHECK(!perch.join(".idle-ready").exists());
    });
    EXPECT_EQ(text, R"(assertion failed: !perch.join(".idle-ready").exists())");
    EXPECT_EQ(failure_of([] {
                  FakePath perch{true};
                  CHECK(!perch.join(".has-messages").exists());
              }),
              R"(assertion failed: !perch.join(".has-messages").exists())");
    EXPECT_EQ(failure_of([] {
                  FakePath perch{false};
                  CHECK(perch.join(".idle-ready").exists());
              }),
              R"(assertion failed: perch.join(".idle-ready").exists())");
}

TEST(CheckForms, EqualityTextsWithAndWithoutMessage) {
    EXPECT_EQ(failure_of([] { CHECK_EQ(3, 0); }), "assertion `left == right` failed\n  left: 3\n right: 0");
    EXPECT_EQ(failure_of([] { CHECK_EQ_MSG(-1, 0, "hook-idle should always exit 0"); }),
              "assertion `left == right` failed: hook-idle should always exit 0\n  left: -1\n right: 0");
    EXPECT_EQ(failure_of([] { CHECK_EQ_MSG(1, 0, "deliver should exit 0, stderr: {}", std::string("boom\n")); }),
              "assertion `left == right` failed: deliver should exit 0, stderr: boom\n\n  left: 1\n right: 0");
    EXPECT_EQ(failure_of([] { CHECK_EQ_MSG(2, 2, "never shown"); }), "<passed>");
}

TEST(CheckForms, MessageTextsAreInsertedVerbatim) {
    EXPECT_EQ(failure_of([] { CHECK_MSG(false, "got: {}", std::string(" \"quoted\"\n{}")); }),
              "got:  \"quoted\"\n{}");
    EXPECT_EQ(failure_of([] { CHECK_MSG(false, "plain message"); }), "plain message");
    EXPECT_EQ(format_message("{} and {} and {}", {"a", "b"}), "a and b and {}");
}

TEST(CheckForms, AnInsertedTextLongerThanTheBoundKeepsItsEnds) {
    const std::size_t half = inserted_text_bound / 2;
    const std::string at_bound(inserted_text_bound, 'x');
    EXPECT_EQ(format_message("[{}]", {at_bound}), "[" + at_bound + "]");
    // The cuts move off the middle of a character: "é" is two bytes.
    std::string long_text = "HEAD" + std::string(half - 5, 'h') + "\xC3\xA9" + std::string(1'000'000, 'm') + "\xC3\xA9" +
                            std::string(half - 5, 't') + "TAIL";
    const std::string text = format_message("[{}]", {long_text});
    EXPECT_LT(text.size(), inserted_text_bound + 64);
    EXPECT_TRUE(text.starts_with("[HEAD")) << text.substr(0, 16);
    EXPECT_TRUE(text.ends_with("TAIL]"));
    const std::size_t cut_line = text.find("\n… ");
    ASSERT_NE(cut_line, std::string::npos);
    // Each "é" that a cut would split goes with the cut, whole.
    EXPECT_EQ(text.substr(cut_line - 1, 1), "h");
    EXPECT_NE(text.find("\n… " + std::to_string(long_text.size() - 2 * (half - 1)) + " bytes cut …\nttt"),
              std::string::npos);
}

TEST(CheckForms, MessageArgumentsAreBuiltOnlyOnFailure) {
    static int built = 0;
    auto expensive = [] {
        ++built;
        return std::string("text");
    };
    CHECK_MSG(true, "{}", expensive());
    CHECK_EQ_MSG(0, 0, "{}", expensive());
    EXPECT_EQ(built, 0);
}

// Where a compiler places a check written on one line: GCC at the macro's
// name, Clang at its closing parenthesis. A report names either; both are on
// the check.
#if defined(__clang__)
constexpr unsigned check_column = 58;
#else
constexpr unsigned check_column = 45;
#endif

TEST(CheckForms, FailuresCarryTheCheckPosition) {
    const int line = __LINE__ + 1;
    const CaseFailure failure = caught([] { CHECK_EQ(1, 2); });
    EXPECT_EQ(static_cast<int>(failure.where.line()), line);
    EXPECT_EQ(failure.where.column(), check_column);
    EXPECT_STREQ(failure.where.file_name(), "tests/check/check_test.cpp");
}

TEST(CheckForms, SetupAndStepTexts) {
    EXPECT_EQ(caught([] {
                  fail_step("failed to spawn hook-idle", "No such file or directory (os error 2)",
                            std::source_location::current());
              }).message,
              "failed to spawn hook-idle: No such file or directory (os error 2)");
    EXPECT_EQ(caught([] { fail_setup("disk full", std::source_location::current()); }).message,
              std::string(setup_failure_text) + ": disk full");
}

}  // namespace
}  // namespace kesh_e2e
