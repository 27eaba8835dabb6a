#ifndef TESSARK_BENCH_BENCH_UTIL_H_
#define TESSARK_BENCH_BENCH_UTIL_H_

// What several benchmark programs share: a scratch directory, the raw file
// I/O that a store's save and open are compared with, and peak-memory marks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessark::bench {

// One directory per program run under the system's temporary directory.
inline std::string scratchDir(const char* program) {
  static const std::string dir = [program] {
    auto d = std::filesystem::temp_directory_path() /
             (std::string("tessark_") + program + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

// The floor for a save: `total` bytes written sequentially in 1 MiB blocks
// and synced, as a save writes and syncs its file.
inline void rawWrite(benchmark::State& state, const std::string& path, std::size_t total) {
  std::vector<char> block(1 << 20, 'x');
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t done = 0; done < total;) {
      const std::size_t n = std::min(block.size(), total - done);
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) state.SkipWithError("write");
      done += n;
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}

// The floor for a loader that keeps its records in memory: the file read into
// freshly allocated memory, paying the page faults that a load must pay.
inline void rawReadIntoFreshMemory(benchmark::State& state, const std::string& path,
                                   std::size_t total) {
  for (auto _ : state) {
    std::vector<char> memory(total);
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t done = 0;
    ssize_t n;
    while (done < total && (n = ::read(fd, memory.data() + done,
                                       std::min<std::size_t>(1 << 20, total - done))) > 0) {
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(memory.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}

// Saves `store` once per iteration; `bytes` is the size of its records.
template <typename Store>
void saveRepeatedly(benchmark::State& state, const Store& store, int64_t bytes) {
  for (auto _ : state) {
    if (!store.save()) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Opens a new Store on `path` once per iteration.
template <typename Store>
void openRepeatedly(benchmark::State& state, const std::string& path, int64_t bytes) {
  for (auto _ : state) {
    Store store(path);
    if (!store.open()) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The middle value (upper middle for an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// CPU seconds the whole process has used, user and system.
inline double processCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// "--name=value": true and the value when `arg` is that flag.
inline bool flag(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

// The number after "name=" among the arguments, or `fallback`.
inline long argValue(int argc, char** argv, const char* name, long fallback) {
  const std::size_t len = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, len) == 0 && argv[i][len] == '=') {
      return std::strtol(argv[i] + len + 1, nullptr, 10);
    }
  }
  return fallback;
}

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:").
inline long statusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Resets the peak-resident mark, so that VmHWM afterwards is the next step's peak.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tessark::bench

#endif  // TESSARK_BENCH_BENCH_UTIL_H_
