#ifndef TESSARK_API_LAST_ERROR_H_
#define TESSARK_API_LAST_ERROR_H_

#include <cstdint>

#include "tessark.h"

namespace tessark {

// Why the last failed C call of this thread failed: what tsrk_errmsg and
// tsrk_errsize answer. Per thread, as errno is, because several calls take
// no handle and one handle may serve several threads. Only failures write
// it; a successful call leaves it as it was. None of these throws: when
// memory runs out the message becomes "out of memory".

// Records a failure: the message is prefix followed by reason (either may
// be null), and size_needed is the buffer size in bytes, terminating zero
// included, that the call would have needed (0 when the buffer was not the
// reason).
void setLastError(const char* prefix, const char* reason, int64_t size_needed = 0) noexcept;

// setLastError with a printf-formatted reason; returns `status`, so that an
// error return says why in the same statement.
tsrk_status failed(tsrk_status status, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// As failed, for the calls whose failure is a NULL result.
void noteFailure(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Puts `prefix` before the message recorded last (the item of a batch that
// failed); the size needed stays.
void prefixLastError(const char* prefix) noexcept;

// The recorded message, "" before any failure on this thread. Valid until
// the next failure recorded on the thread.
const char* lastErrorMessage() noexcept;
int64_t lastErrorSize() noexcept;

// Changes at every record: a guard compares it before and after its work to
// learn whether the work already said why it failed.
uint64_t lastErrorSerial() noexcept;

}  // namespace tessark

#endif  // TESSARK_API_LAST_ERROR_H_
