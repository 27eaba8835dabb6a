#ifndef TESSARK_TESTS_SUPPORT_TEST_UTIL_H_
#define TESSARK_TESTS_SUPPORT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessark::testing {

// A fresh, empty directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// TempDirTest plus a second empty directory, `work()`, in memory (/dev/shm)
// when the machine offers it, else the temporary directory itself: for tests
// that save many times and are about processes, not disks, so that they run
// at the pace of the code rather than of the disk's syncs.
class InMemoryDirTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& work() const { return work_; }

 private:
  std::string work_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Flips every bit of the byte at `offset`.
void corruptByte(const std::string& path, uint64_t offset);
void truncateTo(const std::string& path, uint64_t size);
// Names of the entries of a directory, sorted.
std::vector<std::string> listDir(const std::string& dir);

// Runs `write` while every file this process writes is limited to
// `max_bytes`, as a full disk would stop it (SIGXFSZ is ignored, so the write
// fails instead of killing the test), and returns what it logged.
std::string stderrUnderFileSizeLimit(uint64_t max_bytes, const std::function<void()>& write);

// Root of the source tree (for shipped data such as data/vocab.txt).
std::string sourceDir();

}  // namespace tessark::testing

#endif  // TESSARK_TESTS_SUPPORT_TEST_UTIL_H_
