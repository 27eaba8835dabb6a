#ifndef TESSARK_API_C_BOUNDARY_H_
#define TESSARK_API_C_BOUNDARY_H_

#include <exception>
#include <new>
#include <utility>

#include "tessark.h"
#include "util/log.h"

namespace tessark {

// What a failed call writes, for the calls whose contract has a line:
// logError(component, "<prefix><what()>").
struct FailureLine {
  const char* component = nullptr;
  const char* prefix = "";
};

namespace detail {

inline void logFailure(const FailureLine& line, const char* what) noexcept {
  if (line.component != nullptr) logError(line.component, "%s%s", line.prefix, what);
}

}  // namespace detail

// The only try/catch of the C boundary. `work` returns the call's result;
// anything it throws becomes `on_error` (after the call's log line, if any).
template <typename Result, typename Work>
Result guardCall(Result on_error, Work&& work, FailureLine line = {}) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    detail::logFailure(line, e.what());
  } catch (...) {
    detail::logFailure(line, "unknown error");
  }
  return on_error;
}

// As guardCall, for the calls that return a status: running out of memory
// says TSRK_ERR_NO_MEMORY, whatever the call's own failure code is.
template <typename Work>
tsrk_status guardStatus(tsrk_status on_error, Work&& work, FailureLine line = {}) noexcept {
  bool out_of_memory = false;
  const tsrk_status status = guardCall<tsrk_status>(
      on_error,
      [&]() -> tsrk_status {
        try {
          return work();
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
          throw;
        }
      },
      line);
  return out_of_memory ? TSRK_ERR_NO_MEMORY : status;
}

}  // namespace tessark

#endif  // TESSARK_API_C_BOUNDARY_H_
