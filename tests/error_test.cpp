/*
 * Checks how wrapped errors join into one line, how errno values are worded, and how a result
 * tells success from failure.
 */
#include "error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace plim {
namespace {

TEST(ErrorTest, PlainAndFullForms) {
  Error inner = wrap_error("middle", make_error("innermost"));
  Error outer = wrap_error("Skiped: [r] /x", inner);
  // Each wrap goes in front: plain() gives the outermost message alone, full() the whole chain
  // down to the innermost.
  EXPECT_EQ(outer.plain(), "Skiped: [r] /x");
  EXPECT_EQ(outer.full(), "Skiped: [r] /x: middle: innermost");
  EXPECT_EQ(make_error("alone").full(), "alone");
}

TEST(ErrorTest, SystemErrorsNameDescriptionAndCode) {
  EXPECT_EQ(os_error(ENOENT).message, "No such file or directory (os error 2)");
  EXPECT_EQ(os_error("Skiped: [r] d", ENOTDIR).full(),
            "Skiped: [r] d: Not a directory (os error 20)");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 4;
  Result<int> bad = make_error("no");
  // ASSERT ends the test here on failure, so *good is not read without a value.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "no");
  // A Status built from no error means success.
  EXPECT_TRUE(Status().ok());
  EXPECT_FALSE(Status(make_error("x")).ok());
}

}  // namespace
}  // namespace plim
