/*
 * Checks the json value type: how values are built, written with toText, read with parse and
 * reached by key or index. Most tests are tables whose rows run through one loop, with
 * SCOPED_TRACE naming the row that fails. Reader tests often compare the compact text of what was
 * parsed, so they lean on the writer, while strictStrings judges written strings without using the
 * reader. The accessor tests separate const lookup, which yields one shared null for anything
 * absent, from modifiable lookup, which can create members and elements. The last test races
 * threads on that shared null in a process of its own.
 */
#include "objects/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessark {
namespace {

using Kind = json::Kind;

// --- construction ---------------------------------------------------------------

// Overloads that would silently pick bool (or a null string) must not exist.
static_assert(!std::is_constructible_v<json, int*>);
static_assert(!std::is_constructible_v<json, std::nullptr_t>);
// A char promotes to int, so if this compiled, '5' could end up stored as the number 53.
static_assert(!std::is_constructible_v<json, char>);

TEST(JsonConstruct, EachArgumentTypeGivesItsKind) {
  const std::uint64_t big = UINT64_MAX;
  struct Case {
    const char* what;
    json value;
    Kind kind;
    std::string text;
  };
  // The kind follows the C++ type and not the value: 5u and 5 print the same text but differ in
  // kind. Literal 0 is also a null pointer constant, and it must still become a number, not a
  // string.
  const Case cases[] = {
      {"default", json(), Kind::Null, "null"},
      {"kind Object", json(Kind::Object), Kind::Object, "{}"},
      {"kind Array", json(Kind::Array), Kind::Array, "[]"},
      {"uint64_t", json(big), Kind::Unsigned, "18446744073709551615"},
      {"unsigned literal", json(5u), Kind::Unsigned, "5"},
      {"int literal", json(5), Kind::Integer, "5"},
      {"literal 0", json(0), Kind::Integer, "0"},
      {"negative int", json(-3), Kind::Integer, "-3"},
      {"string literal", json("x"), Kind::String, "\"x\""},
      {"std::string", json(std::string("y")), Kind::String, "\"y\""},
      {"bool", json(true), Kind::Boolean, "true"},
      {"double", json(2.5), Kind::Float, "2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.toText(), c.text);
  }
  // UINT64_MAX has no exact double; the conversion rounds it to 2^64, so the expected value goes
  // through the same cast.
  EXPECT_EQ(json(big).asDouble(), static_cast<double>(big));
}

// --- writer ---------------------------------------------------------------------

struct WriterCase {
  const char* what;
  // A function instead of a finished value, so that a row can build its value in several
  // statements, such as adding keys in a chosen order.
  std::function<json()> build;
  // Spaces per nesting level. The rows with -1 and with 0 both expect compact text on one line.
  int indent;
  std::string text;
};

// "b" is added before "a" so that sorted output differs from insertion order. The reference to "a"
// is taken once "b" is in place, and no further key is added to v while it is in use.
json sortedExample() {
  json v;
  v["b"] = std::uint64_t{1};
  json& a = v["a"];
  a[0] = true;
  a[1] = json();
  a[2] = "x\ty";
  return v;
}

TEST(JsonWriter, Table) {
  // Floats are written with six significant digits: 1234567.0 has seven and becomes 1.23457e+06. A
  // whole number loses its point, so 2.0 is written as 2, which parse reads back as an Integer.
  const WriterCase cases[] = {
      {"keys sorted, not insertion order", sortedExample, -1, R"({"a":[true,null,"x\ty"],"b":1})"},
      {"keys as unsigned bytes, shorter first",
       [] {
         json v;
         // The keys go in exactly opposite to the expected order. The byte 0xC3 must sort after
         // "z"; compared as a signed char it would be negative and come first.
         for (const char* k : {"\xC3\xA9", "z", "ab", "a", ""}) v[k] = json();
         return v;
       },
       0, "{\"\":null,\"a\":null,\"ab\":null,\"z\":null,\"\xC3\xA9\":null}"},
      {"quote, backslash and the short forms", [] { return json("q\"b\\t\tn\nr\rB\bF\f"); }, -1,
       R"("q\"b\\t\tn\nr\rB\bF\f")"},
      {"other control bytes as \\u00xx",
       [] { return json(std::string("\x00\x01\x07\x0b\x0e\x1a\x1f", 7)); }, -1,
       R"("\u0000\u0001\u0007\u000b\u000e\u001a\u001f")"},
      {"DEL, slash, UTF-8 and invalid UTF-8 unchanged",
       [] { return json("\x20\x7f/\xC3\xA9\xF0\x9F\x98\x80\x80\xff\xC3\xED\xA0\x80"); }, -1,
       "\"\x20\x7f/\xC3\xA9\xF0\x9F\x98\x80\x80\xff\xC3\xED\xA0\x80\""},
      {"keys escaped as values are",
       [] {
         json v;
         v[std::string("k\0\x01\b", 4)] = "\x1f";
         return v;
       },
       -1, R"({"k\u0000\u0001\b":"\u001f"})"},
      {"float 0.1", [] { return json(0.1); }, -1, "0.1"},
      {"float 2.0", [] { return json(2.0); }, -1, "2"},
      {"float 1234567.0", [] { return json(1234567.0); }, -1, "1.23457e+06"},
      {"float 0.00001", [] { return json(0.00001); }, -1, "1e-05"},
      {"float 0.0001", [] { return json(0.0001); }, -1, "0.0001"},
      {"float 123456789.0", [] { return json(123456789.0); }, -1, "1.23457e+08"},
      {"float -0.5", [] { return json(-0.5); }, -1, "-0.5"},
      {"negative Integer", [] { return json::parse("-9223372036854775808"); }, -1,
       "-9223372036854775808"},
      {"Unsigned max", [] { return json(std::uint64_t{UINT64_MAX}); }, -1, "18446744073709551615"},
      {"literals", [] { return json::parse("[null,true,false]"); }, -1, "[null,true,false]"},
      {"empty object compact", [] { return json(Kind::Object); }, -1, "{}"},
      {"empty array compact", [] { return json(Kind::Array); }, 0, "[]"},
      {"empty object indented", [] { return json(Kind::Object); }, 2, "{\n\n}"},
      {"indent 2",
       [] {
         json v;
         v["a"] = std::uint64_t{1};
         // An empty container written with an indent still gets its two line breaks, hence the
         // blank line between the brackets. The closing one is indented to the level of its
         // member.
         v["b"] = json(Kind::Array);
         return v;
       },
       2, "{\n  \"a\": 1,\n  \"b\": [\n\n  ]\n}"},
      {"indent 3 nested", [] { return json::parse(R"([1,{"k":[2,"s"]}])"); }, 3,
       "[\n   1,\n   {\n      \"k\": [\n         2,\n         \"s\"\n      ]\n   }\n]"},
      {"compact nested", [] { return json::parse(R"( [ 1 , { "k" : [ 2 ] } ] )"); }, -1,
       R"([1,{"k":[2]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.build().toText(c.indent), c.text);
  }
}

// Writing loses precision on purpose of the six-digit format: 123456789.0 is written as
// 1.23457e+08 and comes back as 123457000. Only values that fit in six digits, such as 2.5, return
// unchanged.
TEST(JsonWriter, FloatsReadBackAtSixDigits) {
  EXPECT_EQ(json::parse("2.5").toText(), "2.5");
  EXPECT_EQ(json::parse("123456789.0").toText(), "1.23457e+08");
  EXPECT_EQ(json::parse(json::parse("123456789.0").toText()).asDouble(), 123457000.0);
}

// Six digits round these below the smallest normal double, into text the
// reader refuses as out of range; the writer adds digits only for them.
TEST(JsonWriter, FloatsJustAboveTheSmallestNormalReadBack) {
  struct Case {
    const char* read;
    const char* written;
  };
  // The first row is the smallest normal double. Six digits would give 2.22507e-308, which lies
  // below it; a seventh gives 2.225074e-308, which lies just above. 2.22508e-308 is already above
  // with six digits and gets no more.
  const Case cases[] = {
      {"2.2250738585072014e-308", "2.225074e-308"},
      {"-2.2250738585072014e-308", "-2.225074e-308"},
      {"2.2250741e-308", "2.225074e-308"},
      // Six digits that stay in range, and the largest double, keep "%g".
      {"2.22508e-308", "2.22508e-308"},
      {"1e-300", "1e-300"},
      {"1.7976931348623157e308", "1.79769e+308"},
      {"-1.7976931348623157e308", "-1.79769e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    const json value = json::parse(c.read);
    EXPECT_EQ(value.toText(), c.written);
    json again;
    // Stops the test if the reader refuses the text, since the comparison below would then divide
    // a value that was not read.
    ASSERT_NO_THROW(again = json::parse(value.toText()));
    // Compares the ratio, because near 1e-308 any absolute tolerance would accept every small
    // number. Rounding to six digits shifts a value by at most about 5 parts in a million, which
    // fits within 1e-5.
    EXPECT_NEAR(again.asDouble() / value.asDouble(), 1.0, 1e-5);
  }
}

TEST(JsonWriter, KeyWithQuoteAndBackslashRoundTrips) {
  // Mixes characters that need an escape with the byte 0xFE, which is not valid UTF-8 and must
  // pass through as it is.
  const std::string key = "a\"b\\c\td\x01\xfe";
  json v;
  v[key] = "v\"\\";
  const std::string text = v.toText();
  const json back = json::parse(text);
  ASSERT_TRUE(back.contains(key));
  EXPECT_EQ(back[key].asString(), "v\"\\");
  EXPECT_EQ(back.size(), 1u);
  EXPECT_EQ(back.toText(), text);
  // The indented form must describe the same value: once read back, it gives the same compact
  // text.
  EXPECT_EQ(json::parse(v.toText(4)).toText(), text);
}

// --- reader ---------------------------------------------------------------------

TEST(JsonReader, LenientStructure) {
  struct Case {
    std::string input;
    std::string text;  // compact text of what was read
  };
  // Unreadable values become null instead of an error. Inside an array such a value also ends it,
  // so [@,1] gives [null], and so does a missing comma, as in [1 2]. After a comma, "[1, " still
  // yields a null but "[1," does not: the difference is whether any text remains. In objects the
  // colon may be missing, a trailing comma adds no member, and a repeated key keeps the last
  // value. Text after the first complete value is ignored.
  const Case cases[] = {
      {"", "null"},
      {" \t\r\n ", "null"},
      {"tru", "null"},
      {"nul", "null"},
      {"@", "null"},
      {"\f1", "null"},  // form feed is not whitespace
      {"\v1", "null"},
      {"falsey", "false"},
      {"[1,2", "[1,2]"},
      {"[1,]", "[1,null]"},
      {"[1, ", "[1,null]"},
      {"[1,", "[1]"},
      {"[", "[]"},
      {"[ \n]", "[]"},
      {"[1 2]", "[1]"},
      {"[true,fals]", "[true,null]"},
      {"[@,1]", "[null]"},
      {R"({"a" 1})", R"({"a":1})"},
      {R"({"a":1,})", R"({"a":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1 "b":2})", R"({"a":1})"},
      {R"({a:1})", "{}"},
      {R"({"a":)", R"({"a":null})"},
      {R"({"a)", R"({"a":null})"},
      {R"({"b":[1,{"c":)", R"({"b":[1,{"c":null}]})"},
      {"[1] [2]", "[1]"},
      {"7 trailing", "7"},
      {"\"abc", "\"abc\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(json::parse(c.input).toText(), c.text);
  }
}

TEST(JsonReader, StringEscapes) {
  // U+FFFD in UTF-8, which the reader puts in place of a surrogate that has no partner.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    // A std::string and not a C string, because the raw-bytes row contains a zero byte in the
    // middle.
    std::string input;
    std::string bytes;
  };
  const Case cases[] = {
      {R"("\b\f\n\r\t\"\\\/")", "\b\f\n\r\t\"\\/"},
      {R"("\u0041\u00e9\u00E9")", "A\xC3\xA9\xC3\xA9"},
      // The last code point of each UTF-8 length and the first of the next.
      {R"("\u007f\u0080\u07FF\u0800\u20ac\uffff")",
       "\x7f\xC2\x80\xDF\xBF\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD800\uDC00\uDBFF\uDFFF")", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Surrogates that form no pair.
      {R"("\ud83d")", replacement},
      {R"("\ud83dx")", replacement + "x"},
      {R"("\ude00\ud83d")", replacement + replacement},
      {R"("\ud83d\u0041")", replacement + "A"},
      {R"("\ud83d\n")", replacement + "\n"},
      {R"("\ud83d\ud83d\ude00")", replacement + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\udc")", replacement + "udc"},
      // What is not an escape keeps the byte after the backslash.
      {R"("\u12")", "u12"},
      {"\"\\u12", "u12"},  // the text ends inside the escape
      {R"("\u00g1\uZZZZ")", "u00g1uZZZZ"},
      {R"("\x\a\'")", "xa'"},
      {"\"ab\\", "ab\\"},  // backslash as the last byte of the text
      {"\"a\\\"", "a\""},  // escaped quote, then the text ends
      // Raw bytes, as older writers left control bytes, read as they are.
      {std::string("\"raw\x01\b\f\t\n\0\xff\xC3\xED\xA0\x80\"", 16),
       std::string("raw\x01\b\f\t\n\0\xff\xC3\xED\xA0\x80", 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const json v = json::parse(c.input);
    EXPECT_EQ(v.kind(), Kind::String);
    EXPECT_EQ(v.asString(), c.bytes);
  }
  // Keys are decoded like values. On writing, the two-byte character stays raw, while the control
  // byte 7 is escaped again.
  EXPECT_EQ(json::parse(R"({"caf\u00e9":"\u0007"})").toText(), "{\"caf\xC3\xA9\":\"\\u0007\"}");
}

// True when every string in the text is one a strict reader accepts: no raw
// byte below 0x20, and only the escapes of the JSON grammar.
bool strictStrings(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, bytes from 0x80 up would be negative and would wrongly fail the test
    // against 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      // Outside strings only an opening quote matters, so the line breaks of indented text are
      // accepted. The structure around the strings is not judged here.
      in_string = c == '"';
      continue;
    }
    if (c < 0x20) return false;
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      // Stepping onto the escaped character here keeps an escaped quote from being taken as the
      // end of the string.
      if (++i == text.size()) return false;
      const char e = text[i];
      if (e == 'u') {
        // i stands on the 'u', so the digits lie at i + 1 to i + 4 and the last of them must still
        // be inside the text.
        if (i + 4 >= text.size()) return false;
        for (std::size_t k = 1; k <= 4; ++k) {
          if (!std::isxdigit(static_cast<unsigned char>(text[i + k]))) return false;
        }
        // Lands on the last digit; the loop's own increment then moves past it.
        i += 4;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
  }
  // Text that ends inside an open string is not acceptable either.
  return !in_string;
}

// Every byte value, as a value and as a key, reads back as it was written,
// in text a strict reader accepts.
TEST(JsonRoundTrip, EveryByteValue) {
  // Holds the bytes 0 to 255 in order, so it includes zero, the quote, the backslash and sequences
  // that are not valid UTF-8.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  json v;
  v[all] = all;
  v["list"][0] = all;
  for (int indent : {-1, 2}) {
    SCOPED_TRACE(indent);
    const std::string text = v.toText(indent);
    EXPECT_TRUE(strictStrings(text)) << text;
    const json back = json::parse(text);
    EXPECT_EQ(back[all].asString(), all);
    EXPECT_EQ(back["list"][0].asString(), all);
    // Writing what was read must give the same bytes again, so a second round trip would change
    // nothing.
    EXPECT_EQ(back.toText(indent), text);
  }
}

TEST(JsonReader, NumberKinds) {
  struct Case {
    std::string input;
    Kind kind;
    // Expected from asUnsigned: a negative Integer wraps modulo 2^64, so -1 gives UINT64_MAX,
    // while a Float gives 0 and is not truncated, even for 3.0.
    std::uint64_t as_unsigned;
    double as_double;
  };
  // Whole numbers that fit a signed 64-bit value are Integer, and those above that range up to
  // 2^64 - 1 are Unsigned. A point or an exponent makes a Float. The value decides and not the
  // digit count, so the long run of leading zeros is still 42. Trailing characters that do not
  // belong to the number are left unread.
  const Case cases[] = {
      {"0", Kind::Integer, 0, 0.0},
      {"01", Kind::Integer, 1, 1.0},
      {"-0", Kind::Integer, 0, 0.0},
      {"-1", Kind::Integer, UINT64_MAX, -1.0},
      {"9223372036854775807", Kind::Integer, 9223372036854775807u, 9223372036854775807.0},
      {"9223372036854775808", Kind::Unsigned, 9223372036854775808u, 9223372036854775808.0},
      {"18446744073709551615", Kind::Unsigned, UINT64_MAX, 18446744073709551615.0},
      {"-9223372036854775808", Kind::Integer, 9223372036854775808u, -9223372036854775808.0},
      {"00000000000000000000000042", Kind::Integer, 42, 42.0},
      {"1e2", Kind::Float, 0, 100.0},
      {"1E+2", Kind::Float, 0, 100.0},
      {"25e-1", Kind::Float, 0, 2.5},
      {"1.", Kind::Float, 0, 1.0},
      {"3.0", Kind::Float, 0, 3.0},
      {"-.5", Kind::Float, 0, -0.5},
      {"1e", Kind::Float, 0, 1.0},  // conversion stops before the bare 'e'
      {"12abc", Kind::Integer, 12, 12.0},
      {"1x10", Kind::Integer, 1, 1.0},  // no hexadecimal form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const json v = json::parse(c.input);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v.asUnsigned(), c.as_unsigned);
    // The comparison is exact. A literal such as 9223372036854775807.0 is not representable and
    // rounds to 2^63, the same double the integer converts to.
    EXPECT_EQ(v.asDouble(), c.as_double);
  }
}

TEST(JsonReader, UnconvertibleNumbersThrow) {
  // Unlike an unknown word, which reads as null, a minus sign that no number follows is an error.
  // It also fails the whole parse when it sits inside an array or object.
  for (const char* text : {"-", "-e5", "-.", "-x", "[1,-]", R"({"a":-})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(json::parse(text), std::invalid_argument);
  }
  // Numbers that are well formed but do not fit: 18446744073709551616 is 2^64, one past the
  // largest Unsigned, and -9223372036854775809 is one below the smallest Integer. For doubles,
  // both overflow (1e999) and underflow (1e-400) are refused.
  for (const char* text : {"18446744073709551616", "99999999999999999999999",
                           "-9223372036854775809", "-18446744073709551616", "1e999", "-1e999",
                           "1e-400", R"({"a":[1,18446744073709551616]})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(json::parse(text), std::out_of_range);
  }
}

// Containers nest to json::kMaxDepth levels, the outermost being level 1;
// the next level is refused before the reader recurses into it.
TEST(JsonReader, DepthLimitAtTheBoundary) {
  const int max = json::kMaxDepth;
  const auto arrays = [](int n) { return std::string(n, '[') + "1" + std::string(n, ']'); };
  const auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"k\":";
    s += "1";
    return s + std::string(n, '}');
  };
  // Alternates the two container types, to show that they count towards one common limit. The
  // closers run backwards through the same indexes so that they match: n = 3 gives [{"k":[1]}].
  const auto mixed = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i % 2) ? "{\"k\":" : "[";
    s += "1";
    for (int i = n - 1; i >= 0; --i) s += (i % 2) ? "}" : "]";
    return s;
  };
  const std::function<std::string(int)> makers[] = {arrays, objects, mixed};
  for (const auto& make : makers) {
    const std::string deepest = make(max);
    // The writer must manage the deepest value the reader accepts, too.
    EXPECT_EQ(json::parse(deepest).toText(), deepest);
    EXPECT_THROW(json::parse(make(max + 1)), std::out_of_range);
  }
  // With a million levels, a check that came after the recursion would exhaust the stack before it
  // could throw.
  EXPECT_THROW(json::parse(std::string(1000000, '[')), std::out_of_range);
  // Siblings do not add up: only nesting counts.
  std::string wide = "[";
  // Adds 2 * max empty arrays; the line below appends one more and closes the outer array, hence 2
  // * max + 1 elements at a depth of only 2.
  for (int i = 0; i < 2 * max; ++i) wide += "[],";
  EXPECT_EQ(json::parse(wide + "[]]").size(), static_cast<std::size_t>(2 * max + 1));
}

// --- accessors ------------------------------------------------------------------

TEST(JsonAccess, ScalarAccessorsOfEveryKind) {
  struct Case {
    const char* input;
    std::uint64_t as_unsigned;
    std::string as_string;
    bool as_bool;
    std::size_t size;
  };
  // An accessor used on the wrong kind gives a neutral value and does not convert or throw: the
  // string "7" is 0 as a number, 1 is false as a bool, and 2.9 is 0 and not 2. Only arrays and
  // objects have a size.
  const Case cases[] = {
      {"null", 0, "", false, 0},    {"true", 0, "", true, 0},
      {"false", 0, "", false, 0},   {"\"7\"", 0, "7", false, 0},
      {"1", 1, "", false, 0},       {"2.9", 0, "", false, 0},
      {"[5,6,7]", 0, "", false, 3}, {R"({"x":1,"y":true})", 0, "", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const json v = json::parse(c.input);
    EXPECT_EQ(v.asUnsigned(), c.as_unsigned);
    EXPECT_EQ(v.asString(), c.as_string);
    EXPECT_EQ(v.asBool(), c.as_bool);
    EXPECT_EQ(v.size(), c.size);
  }
}

TEST(JsonAccess, ConstLookupNeverInserts) {
  const json obj = json::parse(R"({"a":1})");
  // Comparing addresses proves that the lookup returned the shared null itself, not a new null
  // that might have been inserted.
  EXPECT_EQ(&obj["missing"], &json::null_json());
  EXPECT_EQ(obj["a"].asUnsigned(), 1u);
  EXPECT_TRUE(obj.contains("a"));
  EXPECT_FALSE(obj.contains("missing"));
  EXPECT_EQ(obj.size(), 1u);

  for (const char* text : {"null", "\"a\"", "[1]", "3"}) {
    SCOPED_TRACE(text);
    // The const matters: on a modifiable value, operator[] would turn a null into an object.
    const json other = json::parse(text);
    EXPECT_EQ(&other["a"], &json::null_json());
    EXPECT_FALSE(other.contains("a"));
    EXPECT_EQ(other.toText(), json::parse(text).toText());
  }

  const json arr = json::parse("[1,2]");
  EXPECT_EQ(arr[1].asUnsigned(), 2u);
  EXPECT_EQ(&arr[2], &json::null_json());
  EXPECT_EQ(&arr[0u], &arr.elements()[0]);
  // An index into an object is a mismatch like a key into an array, and it gives the shared null
  // as well.
  EXPECT_EQ(&obj[0], &json::null_json());
  EXPECT_TRUE(json::null_json().isNull());
}

TEST(JsonAccess, KeyAssignmentTurnsNullIntoObject) {
  json v;
  // The lookup alone has two effects before anything is assigned: v turns from null into an
  // object, and a null member "k" is stored in it.
  json& member = v["k"];
  EXPECT_TRUE(v.isObject());
  EXPECT_TRUE(member.isNull());
  EXPECT_TRUE(v.contains("k"));
  EXPECT_EQ(v.toText(), R"({"k":null})");
  member = "s";
  v["k"] = "t";  // the existing member, replaced
  EXPECT_EQ(v.toText(), R"({"k":"t"})");
}

TEST(JsonAccess, IndexExtendsWithNulls) {
  json v;
  // Writing at index 2 of a null makes it an array and fills positions 0 and 1 with nulls.
  v[2] = std::uint64_t{7};
  EXPECT_TRUE(v.isArray());
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.toText(), "[null,null,7]");
  v[0] = true;  // within range: no growth
  EXPECT_EQ(v.toText(), "[true,null,7]");
  EXPECT_EQ(v.size(), 3u);
  // The new size would be SIZE_MAX + 1, which wraps to 0, so the request must be refused before
  // the array is touched. The size check below confirms that.
  EXPECT_THROW(v[SIZE_MAX], std::length_error);
  EXPECT_EQ(v.size(), 3u);
}

// Writing through a key or index of a scalar, or a key of an array, must not
// change the value as any operation sees it.
TEST(JsonAccess, ModifiableLookupOnOtherKindsIsDetached) {
  for (const char* text : {"\"x\"", "true", "5", "2.5", "[1]"}) {
    SCOPED_TRACE(text);
    json v = json::parse(text);
    const Kind kind = v.kind();
    // The result can be written to, but it must not be part of v as seen by kind, text, lookup,
    // iteration or copying, all of which are checked below.
    json& detached = v["k"];
    EXPECT_TRUE(detached.isNull());
    detached = "written";
    v["other"]["deeper"] = true;
    // Arrays are left out because index 3 is a proper write there and would extend [1] to four
    // elements.
    if (!v.isArray()) v[3] = std::uint64_t{9};
    EXPECT_EQ(v.kind(), kind);
    EXPECT_EQ(v.toText(), json::parse(text).toText());
    EXPECT_EQ(v.toText(2), json::parse(text).toText(2));
    EXPECT_FALSE(v.contains("k"));
    // as_const selects the read-only lookup, which must not find what was written through the
    // modifiable one.
    EXPECT_EQ(&std::as_const(v)["k"], &json::null_json());
    EXPECT_TRUE(v.members().empty());
    if (!v.isArray()) {
      EXPECT_EQ(v.size(), 0u);
      EXPECT_TRUE(v.elements().empty());
    }
    const json copy = v;
    EXPECT_EQ(copy.toText(), v.toText());
  }
}

TEST(JsonAccess, IterationFollowsKeyOrder) {
  const json v = json::parse(R"({"b":2,"\u00":0,"a":1,"A":3})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.members()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "a", "b", "u00"}));
  std::uint64_t sum = 0;
  const json arr = json::parse("[1,2,3]");
  for (const json& e : arr.elements()) sum += e.asUnsigned();
  EXPECT_EQ(sum, 6u);
}

// --- shared null ----------------------------------------------------------------

// Exits 0 when every thread saw the same null value.
void raceOnFirstNullLookup() {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  // Sized in advance, so each thread writes only its own slot and the vector does not move while
  // the threads run.
  std::vector<const json*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds the threads back until all 8 have started, so that their lookups come as close
      // together as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread looks into an object of its own, which leaves the null value as the only json
      // they share.
      const json empty(Kind::Object);
      seen[i] = &empty["absent"];
    });
  }
  for (auto& t : threads) t.join();
  bool ok = true;
  // Read after the joins, so all slots are filled. Two different addresses would mean that more
  // than one null had been created.
  for (const json* p : seen) ok = ok && p == seen[0] && p->isNull();
  // The exit status is how the result reaches EXPECT_EXIT, since this runs in a child process.
  std::exit(ok ? 0 : 1);
}

// Runs in a fresh process so that the threads really race on the first use.
TEST(JsonDeathTest, NullJsonFirstUseFromManyThreads) {
  // In this style the child starts the test program anew and runs just this test. The default
  // style may only fork, and the child would then inherit a null value that earlier tests had
  // already used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(raceOnFirstNullLookup(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessark
