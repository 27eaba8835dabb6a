#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "util/file_reader.h"
#include "util/file_replace.h"

namespace tessark {
namespace {

using testing::readFile;

class FileIoTest : public testing::TempDirTest {};

// Buffers start small and grow with the file, so the pieces a store writes
// and reads cross every buffer boundary: below the first size, across each
// doubling, and past the megabyte where large pieces bypass the buffer.
TEST_F(FileIoTest, PiecesOfEverySizeComeBackInOrder) {
  const std::vector<std::size_t> sizes = {1, 4095,      2,     4096, 8191,          3,  5000,
                                          0, (1 << 20), 70000, 1,    (3 << 20) + 7, 17, 4096};
  std::mt19937 rng(7);
  std::string expected;
  std::vector<std::string> pieces;
  for (std::size_t n : sizes) {
    std::string piece(n, '\0');
    for (char& c : piece) c = static_cast<char>(rng());
    expected += piece;
    pieces.push_back(piece);
  }
  const std::string path = this->path("pieces.bin");
  ASSERT_EQ(FileReplacer::replace(path,
                                  [&](FileWriter& out) {
                                    for (const std::string& p : pieces)
                                      out.write(p.data(), p.size());
                                    EXPECT_EQ(out.bytesWritten(), expected.size());
                                  }),
            ReplaceResult::kOk);
  ASSERT_EQ(readFile(path), expected);

  // Read back in other cuts than were written, then one byte too many.
  FileReader in(path);
  ASSERT_TRUE(in.isOpen());
  EXPECT_EQ(in.size(), expected.size());
  std::string got;
  for (std::size_t cut :
       {std::size_t{3}, std::size_t{9000}, std::size_t{1} << 21, std::size_t{5}}) {
    std::string part;
    ASSERT_TRUE(in.readString(part, cut));
    got += part;
  }
  std::string rest;
  ASSERT_TRUE(in.readString(rest, static_cast<std::size_t>(in.remaining())));
  got += rest;
  EXPECT_EQ(got, expected);
  char extra;
  EXPECT_FALSE(in.read(&extra, 1));
}

TEST_F(FileIoTest, TinyAndEmptyFilesReadWhole) {
  for (const std::string& bytes : {std::string(), std::string("x"), std::string("abc")}) {
    SCOPED_TRACE(bytes.size());
    const std::string path = this->path("small.bin");
    ASSERT_EQ(FileReplacer::replace(
                  path, [&](FileWriter& out) { out.write(bytes.data(), bytes.size()); }),
              ReplaceResult::kOk);
    FileReader in(path);
    std::string got;
    ASSERT_TRUE(in.readString(got, bytes.size()));
    EXPECT_EQ(got, bytes);
    char extra;
    EXPECT_FALSE(in.read(&extra, 1));
  }
}

}  // namespace
}  // namespace tessark
