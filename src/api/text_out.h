#ifndef TESSARK_API_TEXT_OUT_H_
#define TESSARK_API_TEXT_OUT_H_

#include <cstdint>
#include <string>

namespace tessark {

// Copies `text` into a caller's buffer of `length` bytes (length >= 1) with
// its terminating zero and zeroes the bytes after it. Text that does not fit
// whole is not cut: a cut JSON text is not JSON, so the buffer gets the empty
// string and the answer is false, with the thread's last error naming both
// sizes and tsrk_errsize giving the one needed, so the caller can retry once.
bool copyOut(char* buffer, int32_t length, const std::string& text);

// "1,234,567": the figures of a message, readable at a glance.
std::string groupedDigits(uint64_t value);

}  // namespace tessark

#endif  // TESSARK_API_TEXT_OUT_H_
