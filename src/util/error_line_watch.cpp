#include "util/error_line_watch.h"

namespace tessark {

namespace {

// The innermost live watch of the thread; each points at the one before it.
thread_local ErrorLineWatch* t_innermost = nullptr;

}  // namespace

ErrorLineWatch::ErrorLineWatch() noexcept : previous_(t_innermost) { t_innermost = this; }

ErrorLineWatch::~ErrorLineWatch() { t_innermost = previous_; }

bool ErrorLineWatch::wanted() noexcept {
  // An outer watch has seen a line before every inner one was made, so
  // the innermost decides.
  return t_innermost != nullptr && !t_innermost->seen_;
}

void ErrorLineWatch::offer(const std::string& message) noexcept {
  for (ErrorLineWatch* w = t_innermost; w != nullptr && !w->seen_; w = w->previous_) {
    try {
      w->message_ = message;
      w->seen_ = true;
    } catch (...) {
    }
  }
}

}  // namespace tessark
