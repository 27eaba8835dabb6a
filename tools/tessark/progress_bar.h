#ifndef TESSARK_TOOLS_TESSARK_PROGRESS_BAR_H_
#define TESSARK_TOOLS_TESSARK_PROGRESS_BAR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessark::cli {

// One line on standard error, redrawn in place: files and chunks done,
// chunks per second and the time left. Draws nothing when disabled (quiet,
// or standard error is no terminal), so the ingest's output stays the same
// in scripts.
class ProgressBar {
 public:
  // `total_chunks` may be an estimate: the bar never shows fewer than done,
  // and the finished bar shows what was done.
  ProgressBar(std::size_t total_files, std::size_t total_chunks, bool enabled);
  // Redraws at most ten times a second.
  void update(std::size_t files_done, std::size_t chunks_done);
  // Draws the final state and ends the line.
  void finish(std::size_t files_done, std::size_t chunks_done);

 private:
  void draw(std::size_t files_done, std::size_t chunks_done);

  std::size_t total_files_;
  std::size_t total_chunks_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace tessark::cli

#endif  // TESSARK_TOOLS_TESSARK_PROGRESS_BAR_H_
