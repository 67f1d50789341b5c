#include "ucPasswordHash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "ShellCommand.h"

namespace kelvane {
namespace {

// A hash made by the openssl program, so the check is tried against a hash
// this code did not make itself.
std::string OpensslHash(const std::string& kind, const std::string& password) {
#ifdef _WIN32
  // cmd.exe runs the line and has no printf: the password (no quote or
  // percent sign in it) goes as an argument. openssl.exe is found on the path.
  const std::string command = "openssl passwd -" + kind + " \"" + password + "\"";
#else
  const std::string command = "printf '%s' '" + password + "' | openssl passwd -" + kind + " -stdin";
#endif
  return testing::ShellOutput(command);
}

TEST(PasswordHash, HashesFromTheOpensslProgramAndOwnYescryptHashesCheck) {
  std::string yescrypt, error;
  ASSERT_TRUE(HashPassword("Pass=word;1", yescrypt, error)) << error;
  EXPECT_TRUE(yescrypt.starts_with("$y$")) << yescrypt;
  std::string again;
  ASSERT_TRUE(HashPassword("Pass=word;1", again, error));
  EXPECT_NE(again, yescrypt) << "every hash gets its own salt";

  for (const std::string& stored : {yescrypt, OpensslHash("6", "Pass=word;1"), OpensslHash("5", "Pass=word;1")}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(IsPasswordHash(stored));
    EXPECT_TRUE(CheckPassword(stored, "Pass=word;1"));
    EXPECT_FALSE(CheckPassword(stored, "Pass=word;2"));
    EXPECT_FALSE(CheckPassword(stored, "Pass=word;1 "));
    EXPECT_FALSE(CheckPassword(stored, ""));
  }
}

TEST(PasswordHash, AZeroByteNeverCutsThePasswordShort) {
  std::string hash, error;
  ASSERT_TRUE(HashPassword("right", hash, error));
  EXPECT_FALSE(CheckPassword(hash, std::string("right\0wrong", 11)));
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3), hash, error));
}

TEST(PasswordHash, OtherValuesAreClearTextComparedExactly) {
  struct TCase {
    const char* Stored;
    const char* Password;
    bool Match;
  };
  const TCase cases[] = {
      {"secret", "secret", true},       {"secret", "Secret", false},   {"secret", "secre", false},
      {"$1$abc$def", "$1$abc$def", true},  // MD5 crypt is not accepted as a hash
      {"$y", "$y", true},              {"$6$broken", "x", false},     {"", "", true},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(CheckPassword(c.Stored, c.Password), c.Match) << c.Stored << " / " << c.Password;
  }
  EXPECT_FALSE(IsPasswordHash("$1$abc$def"));
  EXPECT_TRUE(IsPasswordHash("$gy$j9T$x$y"));
  EXPECT_TRUE(IsPasswordHash("$2b$05$abc"));
  EXPECT_TRUE(IsPasswordHash("$7$C6..../....abc"));
}

// Whatever the entry (none, clear text, a fast or the default hash kind), a
// failed login check ends no sooner than a default-kind check takes, so its
// time tells nothing about the name; a right password is still accepted.
TEST(PasswordHash, AFailedLoginCheckLastsADefaultKindCheckWhateverTheEntry) {
  std::string yescrypt, error;
  ASSERT_TRUE(HashPassword("right", yescrypt, error)) << error;
  const std::optional<std::string> entries[] = {std::nullopt, "right", OpensslHash("6", "right"), yescrypt};
  for (const std::optional<std::string>& entry : entries) {
    SCOPED_TRACE(entry.value_or("(no such user)"));
    const std::string text = entry.value_or("");
    const std::string_view stored = text;
    const std::string_view* given = entry ? &stored : nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CheckLoginPassword(given, "wrong"));
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GT(DefaultCheckTime().count(), 0);
    EXPECT_GE(spent, DefaultCheckTime());
    if (entry) {
      EXPECT_TRUE(CheckLoginPassword(given, "right"));
    }
  }
}

// With every slot taken, a check waits in line until its deadline and is then
// refused; a slot that comes free goes to the one waiting.
TEST(PasswordHash, AWaitingCheckIsRefusedAtItsDeadlineOrServedWhenASlotFrees) {
  std::optional<TCheckSlot> held[ConcurrentChecks];
  for (auto& slot : held) slot.emplace();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(TCheckSlot(), ECheckQueueFull);
  EXPECT_GE(std::chrono::steady_clock::now() - start, CheckWaitLimit);

  auto waiting = std::async(std::launch::async, [] { TCheckSlot slot; });
  std::this_thread::sleep_for(CheckWaitLimit / 5);
  held[0].reset();
  EXPECT_NO_THROW(waiting.get());
}

}  // namespace
}  // namespace kelvane
