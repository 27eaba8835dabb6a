#include "api/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "tessark/log_level.h"

namespace tessark {

namespace {

void writeLine(const char* prefix, const char* component, const char* format,
               va_list args) noexcept {
  // A log line must never turn a successful call into a failed one, so an
  // allocation failure here only loses the line.
  try {
  std::string line(prefix);
  line += component;
  line += ": ";
  char stack_buffer[512];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(stack_buffer, sizeof stack_buffer, format, copy);
  va_end(copy);
  if (needed < 0) return;
  if (static_cast<std::size_t>(needed) < sizeof stack_buffer) {
    line.append(stack_buffer, static_cast<std::size_t>(needed));
  } else {
    std::string big(static_cast<std::size_t>(needed) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, args);
    big.resize(static_cast<std::size_t>(needed));
    line += big;
  }
  line += '\n';
  // One fwrite on an unbuffered stream is one write(2): the line stays whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

}  // namespace

int& globalLogLevel() {
  static int level = 2;
  return level;
}

void logInfo(const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine("[Tessark INFO]  ", component, format, args);
  va_end(args);
}

void logError(const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine("[Tessark ERROR] ", component, format, args);
  va_end(args);
}

}  // namespace tessark
