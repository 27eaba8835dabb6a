/*
 * Copies text out whole or not at all: with length 8, 7 bytes fit and 8 do not.
 */
#include "api/text_out.h"

#include <cstring>

namespace tessark {

bool copyOut(char* buffer, int32_t length, const std::string& text) {
  const auto capacity = static_cast<std::size_t>(length);
  std::memset(buffer, 0, capacity);
  if (text.size() >= capacity) return false;
  std::memcpy(buffer, text.data(), text.size());
  return true;
}

}  // namespace tessark
