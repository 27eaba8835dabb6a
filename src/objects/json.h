#ifndef TESSARK_OBJECTS_JSON_H_
#define TESSARK_OBJECTS_JSON_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessark {

// The library's own JSON document value. Objects are stored as its compact
// text, field indices are keyed by the text of number members, and sync
// deltas are built as one value and written out, so the writer's output is
// part of the on-disk and on-the-wire formats: it must stay byte-for-byte
// stable.
//
// A json is a plain value: copies and assignments are deep, and nothing is
// shared between two values except the immutable null_json(). A single value
// is not safe for concurrent modification; concurrent reads are fine.
//
// Members are ordered by key as unsigned bytes, a shorter key before any key
// it prefixes, so the text of an object never depends on insertion order.
// Strings are bytes: no encoding is checked, so UTF-8 and invalid UTF-8 alike
// pass through both ways unchanged.
//
// Writer. toText() escapes '"' and '\\' with a backslash, writes backspace,
// form feed, LF, CR and tab as \b \f \n \r \t, and every other byte below
// 0x20 as \u00xx in lower-case hex (NUL as \u0000), so its text holds no byte
// below 0x20 and strict JSON readers accept its strings. Bytes from 0x20 up,
// DEL and 0x80-0xFF included, are written unchanged. A library older than
// these escapes wrote such control bytes raw, which the reader still takes as
// they are; it reads \b and \f as b and f, and \u00xx as the five bytes
// u00xx. Floats are written as printf "%g" writes them (6
// significant digits), so a float with more digits loses precision on a round
// trip; the numbers the library itself stores are built as Unsigned and are
// exact. A Float built by code as infinity or NaN is written as "inf"/"nan",
// which reads back as null. The writer never fails.
//
// Reader. parse() never rejects malformed text: it reads what it can and
// ignores whatever follows the first value. A byte that starts no value reads
// as null and is not consumed, missing commas, colons, closing quotes and
// closing brackets are tolerated, trailing commas are ignored, and a repeated
// key keeps its last value. Whitespace is space, tab, LF and CR only.
//
// Strings (keys included). Bytes other than '"' and '\\' are taken as they
// are, raw control bytes and raw UTF-8 included. The escapes \" \\ \/ \b \f
// \n \r \t give their byte; \uXXXX (hex digits in either case) gives the
// code point in UTF-8. \u0000 gives a NUL byte, kept in the value; the
// writer turns it back into \u0000, so stored object text, which ends at its
// first NUL, is never cut by one. A high surrogate (\uD800-\uDBFF) escaped
// right before a low one (\uDC00-\uDFFF) gives the single code point of the
// pair; a surrogate without its partner gives U+FFFD (EF BF BD), and what
// followed it is read on its own. Any other backslash keeps the next byte:
// "\x" reads as x, and a \u without four hex digits after it as u followed
// by what comes next ("\u12" is the three bytes u12).
//
// Numbers: a leading '-', digits, an optional '.' with digits, an optional
// exponent. With a '.' or an exponent the text is converted by strtod (Float);
// otherwise a '-'-led number is converted as signed 64-bit (Integer) and any
// other as unsigned 64-bit, Integer below 2^63 and Unsigned from 2^63 up.
// Readers of numbers should therefore use asUnsigned(), which accepts both.
// strtod follows the process locale; the library never sets one, so the
// decimal point is '.' unless the embedding application changes LC_NUMERIC.
//
// parse() throws only:
//   std::invalid_argument  a number with no digits to convert ("-", "-e5");
//   std::out_of_range      an integer outside the 64-bit range, a float that
//                          strtod reports out of range (overflow, and also
//                          underflow to zero or a subnormal, as the standard
//                          conversions treat it), or nesting deeper than
//                          kMaxDepth;
//   std::bad_alloc         when memory runs out.
//
// Depth. The reader and the writer recurse once per nesting level. Every
// array and object counts one level, the outermost one being level 1; scalars
// add none. parse() refuses a container at level kMaxDepth + 1, so the values
// it returns are safe to write, copy and destroy. A value built by code has no
// such bound; keeping it shallow is the caller's business.
class json {
 public:
  // The numbers are fixed: the writer and every reader dispatch on them.
  enum class Kind : std::int32_t {
    Null = 0,
    Object = 1,
    Array = 2,
    String = 3,
    Boolean = 4,
    Integer = 5,   // read or built as signed 64-bit
    Unsigned = 6,  // read or built as unsigned 64-bit
    Float = 7,     // read with a fraction or an exponent
  };

  // Deepest nesting of arrays and objects that parse() accepts.
  static constexpr int kMaxDepth = 512;

  // std::less<std::string> compares through char_traits<char>, which orders
  // bytes as unsigned char: exactly the member order described above.
  using Members = std::map<std::string, json>;
  using Elements = std::vector<json>;

  json() = default;               // Null
  explicit json(Kind kind);       // empty value of that kind
  json(std::uint64_t value);      // Unsigned
  json(double value);             // Float
  json(std::string text);         // String
  json(const char* text);         // String; must not be null
  json(std::nullptr_t) = delete;  // would be a null const char*
  template <typename T, std::enable_if_t<std::is_same_v<T, bool>, int> = 0>
  json(T value) : kind_(Kind::Boolean), bool_(value) {}

  // Every other integer type, so that json(5) neither is ambiguous nor
  // silently becomes a Boolean. Unsigned types build Unsigned; signed types
  // build Integer, the kind parse() gives the same text. Character types are
  // excluded: json('a') does not compile.
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
                                 !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>,
                             int> = 0>
  json(T value) {
    if constexpr (std::is_signed_v<T>) {
      setInteger(static_cast<std::int64_t>(value));
    } else {
      setUnsigned(static_cast<std::uint64_t>(value));
    }
  }

  // Reads the first value of the text; see the class comment for what is
  // accepted and what throws.
  static json parse(const std::string& text);

  // Reads a text as parse() does when its first value is an object, member
  // by member, without building the members `streamed(key)` names whose
  // value is an array: each element of such a member comes to
  // `on_element(member, key, element)` as it is read, every other member
  // whole to `on_member(member, key, value)`; `member` counts the root's
  // members from 0 (a key may come twice: parse() keeps the last). Memory
  // stays within the largest element or member. False, with nothing
  // called, when the first value is no object. Throws what parse() throws,
  // possibly after some calls.
  using StreamedPick = std::function<bool(const std::string& key)>;
  using StreamedValue = std::function<void(std::size_t member, const std::string& key, json&& v)>;
  static bool parseStreamed(std::string_view text, const StreamedPick& streamed,
                            const StreamedValue& on_member, const StreamedValue& on_element);

  // Compact text (no whitespace at all) for indent <= 0, which is what the
  // library itself writes; otherwise one member or element per line, indented
  // by indent spaces per level.
  std::string toText(int indent = -1) const;

  // The shared immutable null returned by failed read-only look-ups. It is
  // created on first use, safely under concurrent first use, and never
  // destroyed, so look-ups made from static destructors at exit still work.
  static const json& null_json();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isArray() const { return kind_ == Kind::Array; }

  // True only for an Object that has the key.
  bool contains(const std::string& key) const;

  // The member, or null_json() when the key is absent or this is not an
  // Object. Never inserts. The one operation the shared library exports.
  const json& operator[](const std::string& key) const;

  // A Null becomes an empty Object and a missing key is inserted as Null.
  // On any other kind the returned Null lives in storage that no other
  // operation reads: kind, size, look-ups and text are unchanged by it.
  json& operator[](const std::string& key);

  // A Null becomes an empty Array, which is then extended with Nulls to
  // index + 1 elements if shorter. On any other kind the element lives in
  // storage that no other operation reads, as for the key form.
  json& operator[](std::size_t index);

  // The element, or null_json() when out of range or this is not an Array.
  // Also keeps a const json indexed by the literal 0 from converting it to a
  // null key.
  const json& operator[](std::size_t index) const;

  // Elements of an Array, members of an Object, 0 for every other kind.
  std::size_t size() const;

  // Read-only iteration; empty unless the kind matches.
  const Members& members() const;
  const Elements& elements() const;

  // Unsigned: its value. Every other kind: the signed value reinterpreted, so
  // Integer -1 gives 2^64 - 1 and non-integer kinds (Float included) give 0.
  std::uint64_t asUnsigned() const;
  // Any number kind as a double (Integer and Unsigned converted); 0 otherwise.
  double asDouble() const;
  // Empty unless String.
  const std::string& asString() const;
  // False unless Boolean.
  bool asBool() const;

 private:
  class Reader;

  void setInteger(std::int64_t value);
  void setUnsigned(std::uint64_t value);
  void write(std::string& out, int indent, std::size_t depth) const;

  // One field per kind; only the one belonging to kind_ is observable.
  Kind kind_ = Kind::Null;
  Members members_;
  Elements elements_;
  std::string text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0.0;
  bool bool_ = false;
};

}  // namespace tessark

#endif  // TESSARK_OBJECTS_JSON_H_
