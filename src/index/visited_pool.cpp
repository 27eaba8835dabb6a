#include "index/visited_pool.h"

#include <new>

namespace tessark {

VisitedPool::Lease VisitedPool::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      std::unique_ptr<Set> set = std::move(free_.back());
      free_.pop_back();
      return Lease(*this, std::move(set));
    }
  }
  return Lease(*this, std::make_unique<Set>());
}

void VisitedPool::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  free_.clear();
}

void VisitedPool::release(std::unique_ptr<Set> set) {
  if (!set) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Runs in a destructor: if the list cannot grow, the set is simply freed.
  try {
    free_.push_back(std::move(set));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tessark
