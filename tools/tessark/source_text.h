#ifndef TESSARK_TOOLS_TESSARK_SOURCE_TEXT_H_
#define TESSARK_TOOLS_TESSARK_SOURCE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tessark::cli {

// The largest text a file may unpack to; a .gz that inflates past it is
// refused rather than filling memory.
constexpr std::size_t kMaxSourceBytes = std::size_t{256} << 20;

// Reads a file's bytes, inflating it when its name ends in ".gz". False,
// with the reason in `error`, for a file that cannot be read or inflated or
// is larger than kMaxSourceBytes.
bool readSourceBytes(const std::string& path, std::string& out, std::string& error);

// Drops a UTF-8 byte-order mark at the start; true when there was one.
bool dropByteOrderMark(std::string& text);

// Every byte as the Latin-1 character of its value, in UTF-8: what a text
// that is not UTF-8 most often is.
std::string latin1ToUtf8(std::string_view bytes);

}  // namespace tessark::cli

#endif  // TESSARK_TOOLS_TESSARK_SOURCE_TEXT_H_
