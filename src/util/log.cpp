#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/error_line_watch.h"
#include "util/log_level.h"

namespace tessark {

namespace {

thread_local LogCapture* t_capture = nullptr;

struct Sink {
  std::mutex mu;  // held while the sink runs: one line at a time, never torn
  LogSink fn = nullptr;
  void* user = nullptr;
};

Sink& sink() {
  static Sink s;
  return s;
}

// Appends the printf-formatted text to `out`; most messages fit the stack
// buffer, so one vsnprintf is the usual cost. False for a format that cannot
// be applied (an encoding error).
bool appendFormatted(std::string& out, const char* format, va_list args) {
  char stack_buffer[512];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(stack_buffer, sizeof stack_buffer, format, copy);
  va_end(copy);
  if (needed < 0) return false;
  const auto length = static_cast<std::size_t>(needed);
  if (length < sizeof stack_buffer) {
    out.append(stack_buffer, length);
    return true;
  }
  const std::size_t start = out.size();
  out.resize(start + length + 1);
  std::vsnprintf(&out[start], length + 1, format, args);
  out.resize(start + length);
  return true;
}

void writeLine(const char* prefix, bool error, const char* component, const char* format,
               va_list args) noexcept {
  // A log line must never turn a successful call into a failed one, so an
  // allocation failure here only loses the line.
  try {
    if (error && ErrorLineWatch::wanted()) {
      // Formatted whatever the level: a failed call reports it as its reason.
      std::string message;
      va_list copy;
      va_copy(copy, args);
      const bool formatted = appendFormatted(message, format, copy);
      va_end(copy);
      if (formatted) ErrorLineWatch::offer(message);
    }
    if (t_capture != nullptr) {
      if (error) {
        std::string message;
        if (appendFormatted(message, format, args)) t_capture->errors.push_back(std::move(message));
      }
      return;
    }
    // Read without a lock: the level is set before other threads run.
    if (globalLogLevel() < (error ? 1 : 2)) return;
    std::string line(prefix);
    line += component;
    line += ": ";
    if (!appendFormatted(line, format, args)) return;
    Sink& s = sink();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.fn != nullptr) {
        s.fn(error ? 1 : 2, line.c_str(), s.user);
        return;
      }
    }
    line += '\n';
    // One fwrite on an unbuffered stream is one write(2): the line stays whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

}  // namespace

LogCapture::LogCapture() : previous_(t_capture) { t_capture = this; }

void setLogSink(LogSink fn, void* user) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fn = fn;
  s.user = user;
}

LogCapture::~LogCapture() { t_capture = previous_; }

int& globalLogLevel() {
  static int level = 2;
  return level;
}

void logInfo(const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine("[Tessark INFO]  ", false, component, format, args);
  va_end(args);
}

void logError(const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine("[Tessark ERROR] ", true, component, format, args);
  va_end(args);
}

std::string formatMessage(const char* format, ...) {
  std::string message;
  va_list args;
  va_start(args, format);
  try {
    appendFormatted(message, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return message;
}

}  // namespace tessark
