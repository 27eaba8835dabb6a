/*
 * Gives tests a private directory for their files, helpers to read, write and damage those files,
 * and ways to imitate a full disk and to find the source tree. The in-memory fixture builds on the
 * plain one: its set-up runs the base first and reuses that directory's name, and its tear-down
 * removes its own directory before the base removes the first.
 */
#include "support/test_util.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace tessark::testing {

void TempDirTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::random_device rd;
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised tests have slashes in their names, which would otherwise become extra directory
  // levels.
  std::replace(name.begin(), name.end(), '/', '_');
  dir_ =
      (fs::path(::testing::TempDir()) / ("tessark_" + name + "_" + std::to_string(rd()))).string();
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void TempDirTest::TearDown() {
  std::error_code ec;
  // Gives the owner's rights back first, since a test that took them away would make the removal
  // fail; errors are dropped here rather than thrown.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

void InMemoryDirTest::SetUp() {
  TempDirTest::SetUp();
  work_ = dir();
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) {
    const std::string candidate = "/dev/shm/" + fs::path(dir()).filename().string();
    // True means the directory was newly made; one that already exists, or an error, leaves work()
    // at dir().
    if (fs::create_directories(candidate, ec)) work_ = candidate;
  }
}

void InMemoryDirTest::TearDown() {
  std::error_code ec;
  if (work_ != dir()) fs::remove_all(work_, ec);
  TempDirTest::TearDown();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path) { return fs::exists(path); }

void corruptByte(const std::string& path, uint64_t offset) {
  std::string bytes = readFile(path);
  // A failed assertion returns from this helper alone, before the file is rewritten; the calling
  // test goes on.
  ASSERT_LT(offset, bytes.size());
  bytes[offset] = static_cast<char>(~bytes[offset]);
  writeFile(path, bytes);
}

void truncateTo(const std::string& path, uint64_t size) { fs::resize_file(path, size); }

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string stderrUnderFileSizeLimit(uint64_t max_bytes, const std::function<void()>& write) {
  struct rlimit old_limit;
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  EXPECT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  // Lowers the soft limit alone, so that an unprivileged process can raise it again afterwards.
  small.rlim_cur = static_cast<rlim_t>(max_bytes);
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStderr();
  write();
  std::string log = ::testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  return log;
}

std::string sourceDir() {
  if (const char* env = std::getenv("TESSARK_SOURCE_DIR")) return env;
#ifdef TESSARK_SOURCE_DIR
  return TESSARK_SOURCE_DIR;
#else
  return ".";
#endif
}

}  // namespace tessark::testing
