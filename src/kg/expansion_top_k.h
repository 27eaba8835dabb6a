#ifndef TESSARK_KG_EXPANSION_TOP_K_H_
#define TESSARK_KG_EXPANSION_TOP_K_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace tessark {

// The best `keep` chunks offered to an expansion, excluded ids left out.
// Count descending, then id ascending: a total order, so equal counts come
// back the same way every time. The heap keeps the worst kept candidate on
// top, where a new candidate is compared and replaces it.
class ExpansionTopK {
 public:
  struct Candidate {
    int32_t count;
    uint64_t id;
  };

  // A function object rather than a function, so the heap operations inline
  // it instead of calling through a pointer.
  struct Better {
    bool operator()(const Candidate& a, const Candidate& b) const {
      return a.count != b.count ? a.count > b.count : a.id < b.id;
    }
  };

  // `keep` must be at least one, or an empty top would be full and have no
  // worst() to compare against. `exclude` must outlive the object.
  ExpansionTopK(std::size_t keep, const std::unordered_set<uint64_t>& exclude)
      : keep_(keep), exclude_(exclude) {}

  bool full() const { return heap_.size() == keep_; }
  // Only while something is kept.
  const Candidate& worst() const { return heap_.front(); }
  bool wouldKeep(int32_t count, uint64_t id) const {
    return !full() || better_({count, id}, worst());
  }

  // Exclusion is checked only for a candidate good enough to be kept: most
  // are turned away by one comparison, cheaper than a hash lookup.
  void offer(int32_t count, uint64_t id) {
    if (!wouldKeep(count, id) || exclude_.count(id) != 0) return;
    if (full()) {
      std::pop_heap(heap_.begin(), heap_.end(), better_);
      heap_.back() = {count, id};
    } else {
      heap_.push_back({count, id});
    }
    std::push_heap(heap_.begin(), heap_.end(), better_);
  }

  void clear() { heap_.clear(); }

  // The kept ids, best first; nothing is kept afterwards.
  std::vector<uint64_t> take() {
    std::sort_heap(heap_.begin(), heap_.end(), better_);
    std::vector<uint64_t> ids;
    ids.reserve(heap_.size());
    for (const Candidate& candidate : heap_) ids.push_back(candidate.id);
    heap_.clear();
    return ids;
  }

 private:
  Better better_;
  std::size_t keep_;
  const std::unordered_set<uint64_t>& exclude_;
  std::vector<Candidate> heap_;
};

}  // namespace tessark

#endif  // TESSARK_KG_EXPANSION_TOP_K_H_
