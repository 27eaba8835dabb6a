#ifndef TESSARK_API_C_BOUNDARY_H_
#define TESSARK_API_C_BOUNDARY_H_

#include <cstddef>
#include <exception>
#include <new>
#include <utility>

#include "api/last_error.h"
#include "tessark.h"
#include "util/error_line_watch.h"
#include "util/log.h"

namespace tessark {

// What a failed call writes: for the calls whose contract has a line,
// logError(component, "<prefix><what()>"); and for every call that reports
// its failure, the message tsrk_errmsg gives, "<prefix><reason>".
struct FailureLine {
  const char* component = nullptr;
  const char* prefix = "";
  // False for a call that reports nothing (tsrk_close): the caller could not
  // know that the message was its, so the previous one stays.
  bool reported = true;
};

namespace detail {

inline void logFailure(const FailureLine& line, const char* what) noexcept {
  if (line.component != nullptr) logError(line.component, "%s%s", line.prefix, what);
}

inline void noteThrown(const FailureLine& line, const char* why) noexcept {
  if (line.reported) setLastError(line.prefix, why);
}

// The work answered its failure value without saying why: the first error
// line logged beneath it is the reason (a store that refused a file or a
// write logs the file and the cause; the line stands on its own), else the
// prefix and `fallback`. A nested call or an error return that said why has
// changed the serial and is left as it is.
inline void noteQuietFailure(const FailureLine& line, uint64_t serial_before,
                             const ErrorLineWatch& logged, const char* fallback) noexcept {
  if (!line.reported || lastErrorSerial() != serial_before) return;
  if (logged.seen()) {
    setLastError(nullptr, logged.message().c_str());
  } else {
    setLastError(line.prefix, fallback);
  }
}

// The body of both guards. `is_failure(result)` tells a failed answer; an
// exception answers `on_error`, running out of memory `on_no_memory`.
template <typename Result, typename Work, typename IsFailure, typename Fallback>
Result guarded(Result on_error, Result on_no_memory, Work&& work, const FailureLine& line,
               IsFailure&& is_failure, Fallback&& fallback) noexcept {
  const uint64_t serial_before = lastErrorSerial();
  const ErrorLineWatch logged;
  try {
    Result result = work();
    if (is_failure(result)) noteQuietFailure(line, serial_before, logged, fallback(result));
    return result;
  } catch (const std::bad_alloc& e) {
    logFailure(line, e.what());
    noteThrown(line, "out of memory");
    return on_no_memory;
  } catch (const std::exception& e) {
    logFailure(line, e.what());
    noteThrown(line, e.what());
  } catch (...) {
    logFailure(line, "unknown error");
    noteThrown(line, "unknown error");
  }
  return on_error;
}

}  // namespace detail

// The only try/catch of the C boundary. `work` returns the call's result;
// anything it throws becomes `on_error` (after the call's log line, if any).
// An answer equal to `on_error` is a failure too: either way the thread's
// last error says why (see last_error.h).
template <typename Result, typename Work>
Result guardCall(Result on_error, Work&& work, FailureLine line = {}) noexcept {
  return detail::guarded<Result>(
      on_error, on_error, std::forward<Work>(work), line,
      [&](const Result& result) { return result == on_error; },
      [](const Result&) { return "the call failed"; });
}

// As guardCall, for the calls that return a status: every status but
// TSRK_OK is a failure, and running out of memory says TSRK_ERR_NO_MEMORY,
// whatever the call's own failure code is.
template <typename Work>
tsrk_status guardStatus(tsrk_status on_error, Work&& work, FailureLine line = {}) noexcept {
  return detail::guarded<tsrk_status>(
      on_error, TSRK_ERR_NO_MEMORY, std::forward<Work>(work), line,
      [](tsrk_status status) { return status != TSRK_OK; },
      [](tsrk_status status) { return tsrk_error_string(status); });
}

// The checks before the guard: each records its reason and gives the status.
inline tsrk_status nullHandle(const char* name) noexcept {
  return failed(TSRK_ERR_NULL_HANDLE, "%s is NULL", name);
}

inline tsrk_status nullArgument(const char* name) noexcept {
  return failed(TSRK_ERR_INVALID_ARGUMENT, "%s is NULL", name);
}

// The same check for a call whose failure is a NULL result.
inline std::nullptr_t nullResult(const char* name) noexcept {
  noteFailure("%s is NULL", name);
  return nullptr;
}

// A caller's buffer: NULL, or a length below 1 (no room for the zero).
inline tsrk_status badBuffer(const char* buffer, int32_t length) noexcept {
  if (buffer == nullptr) return nullArgument("buffer");
  return failed(TSRK_ERR_INVALID_ARGUMENT, "buffer length %d is below 1", static_cast<int>(length));
}

}  // namespace tessark

#endif  // TESSARK_API_C_BOUNDARY_H_
