#ifndef TESSARK_INDEX_VISITED_POOL_H_
#define TESSARK_INDEX_VISITED_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tessark {

// Visited marks for graph searches, lent out one set per running search so
// that concurrent searches never share marks. A set is a list of 64-bit marks
// compared with the set's current tag: starting a search costs one increment
// and never clears the list, which only grows with the node count. Sets go
// back to the pool when their lease ends and are reused by later searches.
// acquire() is thread-safe; a lease must end before the pool is destroyed or
// cleared.
class VisitedPool {
 public:
  class Set {
   public:
    // Starts a new search over `node_count` nodes: nothing is visited.
    void begin(std::size_t node_count) {
      ++tag_;
      if (marks_.size() < node_count) marks_.resize(node_count, 0);
    }
    // Marks the node; true if it was already visited in this search.
    bool testAndSet(uint32_t node) {
      uint64_t& mark = marks_[node];
      if (mark == tag_) return true;
      mark = tag_;
      return false;
    }
    const uint64_t* markAddress(uint32_t node) const { return marks_.data() + node; }

   private:
    std::vector<uint64_t> marks_;
    uint64_t tag_ = 0;
  };

  class Lease {
   public:
    Lease(VisitedPool& pool, std::unique_ptr<Set> set) : pool_(&pool), set_(std::move(set)) {}
    ~Lease() { pool_->release(std::move(set_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Set& operator*() const { return *set_; }
    Set* operator->() const { return set_.get(); }

   private:
    VisitedPool* pool_;
    std::unique_ptr<Set> set_;
  };

  Lease acquire();
  // Frees the idle sets' memory.
  void clear();

 private:
  void release(std::unique_ptr<Set> set);

  std::mutex mu_;  // Guards free_.
  std::vector<std::unique_ptr<Set>> free_;
};

}  // namespace tessark

#endif  // TESSARK_INDEX_VISITED_POOL_H_
