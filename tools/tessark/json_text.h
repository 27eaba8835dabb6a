#ifndef TESSARK_TOOLS_TESSARK_JSON_TEXT_H_
#define TESSARK_TOOLS_TESSARK_JSON_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::cli {

// `text` as a JSON string literal, quotes included. Bytes of 0x80 and above
// pass through unchanged (the tool's texts are UTF-8).
std::string jsonQuote(std::string_view text);

// A float as JSON: finite values with up to 6 significant digits, anything
// else as 0 (JSON has no NaN).
std::string jsonNumber(double value);

// The few JSON texts the tool reads back from the library (objects, query
// answers of the object store, deltas). Numbers keep their text so that
// 64-bit ids survive.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's value or a number's text
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member's value, or nullptr (also when this is no object).
  const JsonValue* find(std::string_view key) const;
  // A number member as an unsigned integer; `fallback` when missing or not
  // a whole number.
  uint64_t unsignedMember(std::string_view key, uint64_t fallback = 0) const;
  // A string member's text; `fallback` when missing or not a string.
  std::string stringMember(std::string_view key, const std::string& fallback = "") const;
};

// Parses one JSON document; throws std::runtime_error with a short reason
// for anything else (trailing bytes included).
JsonValue parseJson(std::string_view text);

}  // namespace tessark::cli

#endif  // TESSARK_TOOLS_TESSARK_JSON_TEXT_H_
