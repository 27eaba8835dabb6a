#ifndef TESSARK_UTIL_WALL_CLOCK_H_
#define TESSARK_UTIL_WALL_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace tessark {

// Whole milliseconds since the Unix epoch, truncated, as every stored
// timestamp is kept.
inline int64_t wallClockMillis() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000;
}

}  // namespace tessark

#endif  // TESSARK_UTIL_WALL_CLOCK_H_
