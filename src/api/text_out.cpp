/*
 * Hands text to a caller's buffer whole or not at all, and words the refusal with both sizes
 * grouped in threes.
 */
#include "api/text_out.h"

#include <cstring>

#include "api/last_error.h"

namespace tessark {

bool copyOut(char* buffer, int32_t length, const std::string& text) {
  const auto capacity = static_cast<std::size_t>(length);
  std::memset(buffer, 0, capacity);
  // Strictly less, so a zero stays behind the text: 8 bytes hold at most 7.
  if (text.size() < capacity) {
    std::memcpy(buffer, text.data(), text.size());
    return true;
  }
  const uint64_t needed = uint64_t{text.size()} + 1;
  const std::string reason = "buffer of " + groupedDigits(capacity) +
                             " bytes too small: " + groupedDigits(needed) + " needed";
  setLastError(nullptr, reason.c_str(),
               needed > INT64_MAX ? INT64_MAX : static_cast<int64_t>(needed));
  return false;
}

std::string groupedDigits(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // With 7 digits, a comma falls where 6 or 3 remain: 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace tessark
