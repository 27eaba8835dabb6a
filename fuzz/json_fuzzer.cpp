// The JSON reader every object and delta passes through, and its writer: what
// the writer makes of a parsed value must read back as the same value.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tessark/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  strovik::json value;
  try {
    value = strovik::json::parse(text);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  const std::string compact = value.toText();
  // The written text is read without any of the leniency's guesses.
  const strovik::json again = strovik::json::parse(compact);
  if (again.toText() != compact) __builtin_trap();
  if (strovik::json::parse(value.toText(2)).toText() != compact) __builtin_trap();
  strovik::json copy = value;
  if (copy.isObject()) copy["added"] = strovik::json(std::uint64_t{1});
  (void)copy.toText();
  return 0;
}
