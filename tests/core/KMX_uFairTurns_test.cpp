#include "KMX_uFairTurns.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {
namespace {

// Work is named "<source>:<n>"; Drain() lists the order it is handed out in.
class FairTurnsTest : public ::testing::Test {
 protected:
  // `count` connections from `source` join, each with one step waiting.
  void Arrive(const std::string& source, int count) {
    for (int i = 0; i < count; ++i) {
      FTurns.Join(source);
      FTurns.Push(source, source + ":" + std::to_string(FNext[source]++));
    }
  }

  std::vector<std::string> Drain(std::size_t most = 1000) {
    std::vector<std::string> order;
    while (order.size() < most) {
      std::optional<std::string> work = FTurns.Pop();
      if (!work) break;
      order.push_back(*work);
    }
    return order;
  }

  TFairTurns<std::string> FTurns;
  std::map<std::string, int> FNext;
};

TEST_F(FairTurnsTest, ANewSourceGoesAheadOfOneHoldingManyConnections) {
  Arrive("flood", 100);
  EXPECT_EQ(Drain(3), (std::vector<std::string>{"flood:0", "flood:1", "flood:2"}));
  Arrive("admin", 1);
  EXPECT_EQ(Drain(1), std::vector<std::string>{"admin:0"});
  // The admin's connection is still shaking hands when its next step comes:
  // one member against the flood's hundred, it is still served first.
  FTurns.Push("admin", "admin:1");
  EXPECT_EQ(Drain(2), (std::vector<std::string>{"admin:1", "flood:3"}));
}

TEST_F(FairTurnsTest, SourcesOfEqualWeightTakeTurnsAndEachKeepsItsOrder) {
  Arrive("a", 3);
  Arrive("b", 3);
  EXPECT_EQ(Drain(), (std::vector<std::string>{"a:0", "b:0", "a:1", "b:1", "a:2", "b:2"}));
  EXPECT_TRUE(FTurns.Empty());
}

TEST_F(FairTurnsTest, LeavingAndJoiningReorderSourcesThatAreWaiting) {
  Arrive("a", 2);
  Arrive("b", 3);
  // b's connections finish their handshakes elsewhere (closed, or done):
  // with one member left against a's two, b's waiting step goes first.
  FTurns.Leave("b");
  FTurns.Leave("b");
  EXPECT_EQ(Drain(1), std::vector<std::string>{"b:0"});
  // a gains connections while its steps wait: b stays ahead.
  Arrive("c", 1);
  FTurns.Join("a");
  FTurns.Join("a");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"c:0", "b:1", "b:2", "a:0", "a:1"}));
  // A source whose members all left and whose work is done is forgotten:
  // when it comes back it ranks as new, ahead of c (one member, its turn
  // taken before a's last ones).
  for (int i = 0; i < 4; ++i) FTurns.Leave("a");
  Arrive("a", 1);
  FTurns.Push("c", "c:1");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"a:2", "c:1"}));
}

}  // namespace
}  // namespace kelvane
