/*
 * Draws the ingest's progress line on standard error. update limits how often draw runs, while
 * finish skips that limit so the last state is shown, then ends the line. draw works out the bar,
 * the rate and the time left from the counts passed in and the start time, and may raise the
 * stored chunk total as it goes.
 */
#include "progress_bar.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace tessark::cli {

namespace {

// Rounds before choosing the form, so 3599.6 s reads "1:00:00" and 75.4 s reads "1:15". A negative
// value means unknown and, like anything over 99 hours, gives "--:--".
std::string clockText(double seconds) {
  if (seconds < 0 || seconds > 99 * 3600) return "--:--";
  const auto total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

// The last draw is set one second before the start so that the first update passes the 100 ms
// limit. This needs start_ declared ahead of last_draw_, as members are initialized in that order.
ProgressBar::ProgressBar(std::size_t total_files, std::size_t total_chunks, bool enabled)
    : total_files_(total_files),
      total_chunks_(total_chunks),
      enabled_(enabled),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - std::chrono::seconds(1)) {}

void ProgressBar::update(std::size_t files_done, std::size_t chunks_done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  draw(files_done, chunks_done);
}

void ProgressBar::finish(std::size_t files_done, std::size_t chunks_done) {
  if (!enabled_) return;
  // Once every file is in, the chunks counted are the total.
  if (files_done == total_files_) total_chunks_ = chunks_done;
  draw(files_done, chunks_done);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void ProgressBar::draw(std::size_t files_done, std::size_t chunks_done) {
  constexpr int kWidth = 28;
  // The total is an estimate until the end: never below what is done.
  total_chunks_ = std::max(total_chunks_, chunks_done);
  const double fraction =
      total_chunks_ == 0 ? 1.0
                         : static_cast<double>(chunks_done) / static_cast<double>(total_chunks_);
  // Truncates, so the bar is full only at the very end: 99 of 100 chunks fill 27 of the 28 places.
  const int filled = static_cast<int>(fraction * kWidth);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(chunks_done) / elapsed : 0.0;
  // 50 of 200 chunks after 10 s is 5 a second, so 30 s are left. With no chunk done there is no
  // rate, and -1 makes clockText show "--:--". The unsigned subtraction cannot wrap because the
  // total was raised to at least chunks_done above.
  const double left =
      rate > 0 ? static_cast<double>(total_chunks_ - chunks_done) / rate : (chunks_done ? 0 : -1);
  // The carriage return goes back over the old line and the closing escape clears to its end, so a
  // shorter line leaves no remains.
  std::fprintf(stderr, "\r[%s] %3d%%  files %zu/%zu  chunks %zu/%zu  %.0f chunks/s  left %s \x1b[K",
               bar.c_str(), static_cast<int>(fraction * 100), files_done, total_files_, chunks_done,
               total_chunks_, rate, clockText(left).c_str());
  std::fflush(stderr);
}

}  // namespace tessark::cli
