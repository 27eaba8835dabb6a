#ifndef TESSARK_TOOLS_TESSARK_JSON_FIELDS_H_
#define TESSARK_TOOLS_TESSARK_JSON_FIELDS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessark::cli {

// JSON as the tool reads and writes it. Members keep the order they were
// written in, so a query's answer reads question, ranking, rows, context,
// as the help describes it. Whole numbers stay 64-bit integers: ids survive.
using Json = nlohmann::ordered_json;

// Parses one JSON document; throws std::runtime_error with a short reason
// (where and what) for anything else, trailing bytes included.
Json parseJson(std::string_view text);

// Compact text of `value`, UTF-8 as it is. A byte sequence that is no UTF-8
// (a file name can be anything) becomes U+FFFD: JSON text is UTF-8.
std::string dumpJson(const Json& value);

// A score as JSON: 6 significant digits are all a float's ranking needs,
// a whole one is written as an integer ("1"), and NaN or an infinity,
// which JSON lacks, is 0.
Json jsonScore(double value);

// The member `key` of an object, or nullptr (also when `value` is no object).
const Json* findMember(const Json& value, const char* key);
// A whole, non-negative number member; `fallback` when missing or anything else.
uint64_t unsignedMember(const Json& value, const char* key, uint64_t fallback = 0);
// A string member's text; `fallback` when missing or not a string.
std::string stringMember(const Json& value, const char* key, const std::string& fallback = "");

}  // namespace tessark::cli

#endif  // TESSARK_TOOLS_TESSARK_JSON_FIELDS_H_
