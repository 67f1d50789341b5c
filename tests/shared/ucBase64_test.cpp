/*
 * Round-trips bytes through standard and URL-safe Base64 and checks that both decoders refuse
 * malformed text.
 */
#include "ucBase64.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(ucBase64, BothAlphabetsRoundTripEveryLengthOfPadding) {
  // Lengths 0 to 3 cover every padding case, and the high and zero bytes check that every byte
  // value survives.
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                  std::string("\xfb\xff\xfe", 3), std::string("\0\0", 2)}) {
    std::string back;
    EXPECT_TRUE(DecodeBase64(Base64(bytes), back));
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(DecodeBase64Url(Base64Url(bytes), back));
    EXPECT_EQ(back, bytes);
  }
  EXPECT_EQ(Base64("admin:secret"), "YWUkaM59x0YpbvG0");
  EXPECT_EQ(Base64(std::string("\xfb\xff", 2)), "+/8=");
  // The URL form uses '-' and '_' where the standard form uses '+' and '/', and it drops the
  // padding.
  EXPECT_EQ(Base64Url(std::string("\xfb\xff", 2)), "-_8");
}

TEST(ucBase64, TextThatIsNotBase64IsRefused) {
  std::string bytes;
  // OpenSSL's decoder alone would take blanks, count padding as bytes or
  // read the other alphabet.
  for (const char* text : {"YWJj YQ==", " YWJj", "YQ=", "Y===", "====", "YQ==YQ==", "-_8=", "YW!j", "YWJjZA"}) {
    EXPECT_FALSE(DecodeBase64(text, bytes)) << text;
  }
  // The URL decoder refuses the standard alphabet's characters, padding, a lone character and
  // blanks.
  for (const char* text : {"+/8", "YQ==", "Y", "YW j"}) EXPECT_FALSE(DecodeBase64Url(text, bytes)) << text;
}

}  // namespace
}  // namespace kelvane
