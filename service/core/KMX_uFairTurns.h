#pragma once

// Whose work runs next when many connections wait for the CPU: turns are
// shared between source addresses, not between connections, so one address
// that opens hundreds of connections cannot make a newcomer from another
// address wait behind all of them.
//
// A source counts its members (its connections that are in the phase the
// turns are for, whether or not they have work waiting); work is queued per
// source, first come first served within it. The next turn goes to the
// source with the fewest members among those with work waiting; among
// equals, to the one that had its last turn longest ago. A source that holds
// many connections is thereby served last, and sources of equal weight take
// turns.
//
// Not thread-safe: one instance belongs to one I/O thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace kelvane {

template <class TWork>
class TFairTurns {
 public:
  // A connection from `source` enters the phase / leaves it. Every Join is
  // matched by one Leave.
  void Join(const std::string& source) {
    TSource& entry = FSources[source];
    Reorder(source, entry, [&] { ++entry.Members; });
  }

  void Leave(const std::string& source) {
    const auto found = FSources.find(source);
    if (found == FSources.end()) return;
    TSource& entry = found->second;
    Reorder(found->first, entry, [&] {
      if (entry.Members > 0) --entry.Members;
    });
    if (entry.Members == 0 && entry.Waiting.empty()) FSources.erase(found);
  }

  // Queues work of a member of `source`.
  void Push(const std::string& source, TWork work) {
    const auto found = FSources.try_emplace(source).first;
    TSource& entry = found->second;
    if (entry.Waiting.empty()) FOrder.insert(Rank(found->first, entry));
    entry.Waiting.push_back(std::move(work));
  }

  // The work whose turn it is; nothing when none waits.
  std::optional<TWork> Pop() {
    if (FOrder.empty()) return std::nullopt;
    const std::string& key = *std::get<2>(*FOrder.begin());
    FOrder.erase(FOrder.begin());
    const auto found = FSources.find(key);
    TSource& entry = found->second;
    TWork work = std::move(entry.Waiting.front());
    entry.Waiting.pop_front();
    entry.LastTurn = ++FTurn;
    if (!entry.Waiting.empty()) {
      FOrder.insert(Rank(found->first, entry));
    } else if (entry.Members == 0) {
      FSources.erase(found);
    }
    return work;
  }

  bool Empty() const { return FOrder.empty(); }

 private:
  struct TSource {
    std::size_t Members = 0;
    std::deque<TWork> Waiting;
    std::uint64_t LastTurn = 0;
  };
  // Fewest members first, then the longest since its last turn; the key's
  // address (stable in the node-based map) tells sources apart.
  using TRank = std::tuple<std::size_t, std::uint64_t, const std::string*>;

  static TRank Rank(const std::string& key, const TSource& entry) { return {entry.Members, entry.LastTurn, &key}; }

  // Changes a source's members and keeps its place in the order right.
  template <class TChange>
  void Reorder(const std::string& source, TSource& entry, const TChange& change) {
    const auto key = FSources.find(source);
    const bool queued = !entry.Waiting.empty();
    if (queued) FOrder.erase(Rank(key->first, entry));
    change();
    if (queued) FOrder.insert(Rank(key->first, entry));
  }

  std::unordered_map<std::string, TSource> FSources;
  std::set<TRank> FOrder;
  std::uint64_t FTurn = 0;
};

}  // namespace kelvane
