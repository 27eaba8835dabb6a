#ifndef TESSARK_UTIL_LOG_H_
#define TESSARK_UTIL_LOG_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tessark {

// Every line the library writes goes through these two calls. Each builds the
// whole line ("[Tessark INFO]  " or "[Tessark ERROR] ", the component, ": ",
// the printf-formatted message, "\n") and hands it to stderr in one write, so
// lines from concurrent threads never interleave, or to the sink set with
// setLogSink. Lines above the level of globalLogLevel() (1 errors, 2 info
// too; 0 or less none) are not built at all; an error's message is still
// formatted for an ErrorLineWatch alive on the thread.
void logInfo(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logError(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));

// While one is alive on a thread, the lines that thread logs are kept in it
// instead of written: error messages (without prefix or component) in
// `errors`, info lines dropped. For a check that reads files through the
// loaders and reports what they refused in its own words (verify).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> errors;

 private:
  LogCapture* previous_;
};

// Where lines go instead of stderr: called with the level (1 error, 2 info),
// the line without its "\n" and `user`, from whichever thread logs, never
// two at once. A null function restores stderr.
using LogSink = void (*)(int32_t level, const char* line, void* user);
void setLogSink(LogSink sink, void* user);

// A message formatted now and logged later, for a line whose numbers are
// known before the work it reports is done. Throws only std::bad_alloc.
std::string formatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessark

#endif  // TESSARK_UTIL_LOG_H_
