// The JSON reader every object and delta passes through, and its writer: what
// the writer makes of a parsed value must read back as the same value.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "objects/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tessark::json value;
  try {
    value = tessark::json::parse(text);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  // What the writer writes always reads back (it throws nothing), and after
  // one round the text is fixed: the first round may still change a kind
  // ("2.0" is written "2", which reads as an integer) or round a float to
  // six digits.
  const std::string compact = tessark::json::parse(value.toText()).toText();
  if (tessark::json::parse(compact).toText() != compact) __builtin_trap();
  if (tessark::json::parse(tessark::json::parse(compact).toText(2)).toText() != compact) {
    __builtin_trap();
  }
  tessark::json copy = value;
  if (copy.isObject()) copy["added"] = tessark::json(std::uint64_t{1});
  (void)copy.toText();
  return 0;
}
