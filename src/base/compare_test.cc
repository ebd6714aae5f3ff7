/*
 * Covers equal texts, a difference in the last byte, one extra byte and two empty texts.
 */
#include "base/compare.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace tarvik
