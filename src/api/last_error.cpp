#include "api/last_error.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tessark {

namespace {

struct LastError {
  std::string text;
  // text.c_str(), or a static text when `text` could not be built.
  const char* shown = "";
  int64_t size_needed = 0;
  uint64_t serial = 0;
};

thread_local LastError t_last;

constexpr const char* kOutOfMemory = "out of memory";

void record(const char* prefix, const char* reason, int64_t size_needed) noexcept {
  LastError& last = t_last;
  ++last.serial;
  last.size_needed = size_needed;
  try {
    // Built aside: the message being replaced may be one of the parts.
    std::string text = prefix != nullptr ? prefix : "";
    if (reason != nullptr) text += reason;
    last.text.swap(text);
    last.shown = last.text.c_str();
  } catch (...) {
    last.shown = kOutOfMemory;
  }
}

// Formats into a stack buffer; a longer message is cut there, which only a
// path of hundreds of bytes reaches.
void recordFormatted(const char* format, va_list args) noexcept {
  char text[1024];
  if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  record(nullptr, text, 0);
}

}  // namespace

void setLastError(const char* prefix, const char* reason, int64_t size_needed) noexcept {
  record(prefix, reason, size_needed);
}

tsrk_status failed(tsrk_status status, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  recordFormatted(format, args);
  va_end(args);
  return status;
}

void noteFailure(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  recordFormatted(format, args);
  va_end(args);
}

void prefixLastError(const char* prefix) noexcept {
  const LastError& last = t_last;
  if (last.shown == kOutOfMemory) {
    record(prefix, kOutOfMemory, last.size_needed);
  } else {
    record(prefix, last.text.c_str(), last.size_needed);
  }
}

const char* lastErrorMessage() noexcept { return t_last.shown; }

int64_t lastErrorSize() noexcept { return t_last.size_needed; }

uint64_t lastErrorSerial() noexcept { return t_last.serial; }

}  // namespace tessark
