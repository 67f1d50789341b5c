/*
 * Checks that request encoding turns + into {P} and each line feed into {*}, and that certificate
 * decoding turns {p} or {P} back into +.
 */
#include "ucSubmissionText.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(ucSubmissionText, Substitutions) {
  EXPECT_EQ(EncodeRequestText("a+b\r\nc\n"), "a{P}b\r{*}c{*}");
  EXPECT_EQ(DecodeCertificateText("a{p}b\r{*}c{*}{P}"), "a+b\r\nc\n+");
}

}  // namespace
}  // namespace kelvane
