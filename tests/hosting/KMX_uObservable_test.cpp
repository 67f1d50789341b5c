/*
 * Checks an observer list. Each TObserverEvent wraps a callback and is registered on a
 * TObservableComponent, which keeps a pointer to its component and calls its observers on
 * NotifyObservers. The tests fix several rules: observers run in subscription order and a
 * duplicate add is ignored. Observers can be removed one at a time or all at once. Voiding either
 * side silences it, and an observer may remove itself during a notification.
 */
#include "KMX_uObservable.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane {
namespace {

// Builds an observer that appends name to calls; calls is captured by reference, so it must
// outlive every notification.
std::shared_ptr<TObserverEvent> Recorder(std::vector<std::string>& calls, const std::string& name) {
  return std::make_shared<TObserverEvent>([&calls, name](IObservableComponent&, TObserverData*) { calls.push_back(name); });
}

TEST(Observable, ObserversAreCalledOnceEachInSubscriptionOrder) {
  int component = 0;
  TObservableComponent subject(&component);
  std::vector<std::string> calls;
  auto first = Recorder(calls, "first");
  auto second = Recorder(calls, "second");
  subject.AddObserver(second);
  subject.AddObserver(first);
  // Adding second again neither moves nor duplicates it, so the order stays second, then first.
  subject.AddObserver(second);
  subject.NotifyObservers(nullptr);
  EXPECT_EQ(calls, (std::vector<std::string> {"second", "first"}));

  subject.RemoveObserver(second);
  calls.clear();
  subject.NotifyObservers(nullptr);
  EXPECT_EQ(calls, (std::vector<std::string> {"first"}));
  subject.RemoveObservers();
  calls.clear();
  subject.NotifyObservers(nullptr);
  EXPECT_TRUE(calls.empty());
}

TEST(Observable, VoidedSubjectsAndObserversStaySilent) {
  int component = 0;
  TObservableComponent subject(&component);
  std::vector<std::string> calls;
  auto observer = Recorder(calls, "observer");
  subject.AddObserver(observer);
  observer->Void();
  subject.NotifyObservers(nullptr);
  EXPECT_TRUE(calls.empty());

  auto other = Recorder(calls, "other");
  subject.AddObserver(other);
  EXPECT_EQ(subject.GetComponent(), &component);
  subject.Void();
  EXPECT_EQ(subject.GetComponent(), nullptr);
  subject.NotifyObservers(nullptr);
  EXPECT_TRUE(calls.empty());
}

TEST(Observable, AnObserverMayUnsubscribeWhileBeingNotified) {
  int component = 0;
  TObservableComponent subject(&component);
  int calls = 0;
  std::shared_ptr<TObserverEvent> once;
  once = std::make_shared<TObserverEvent>([&](IObservableComponent& from, TObserverData*) {
    ++calls;
    from.RemoveObserver(once);
  });
  subject.AddObserver(once);
  subject.NotifyObservers(nullptr);
  subject.NotifyObservers(nullptr);
  EXPECT_EQ(calls, 1);
  once->Void();
}

}  // namespace
}  // namespace kelvane
