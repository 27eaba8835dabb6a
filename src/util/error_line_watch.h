#ifndef TESSARK_UTIL_ERROR_LINE_WATCH_H_
#define TESSARK_UTIL_ERROR_LINE_WATCH_H_

#include <string>

namespace tessark {

// While one is alive on a thread, it keeps the first error message that
// thread logs (without prefix or component), whether the line is written,
// filtered out by the log level or held by a LogCapture. A component that
// refuses a file or a write says why in its log line and answers false; a
// call that fails on such an answer reports that line as its reason. Watches
// nest: every live one on the thread sees the line. Stack objects only.
class ErrorLineWatch {
 public:
  ErrorLineWatch() noexcept;
  ~ErrorLineWatch();
  ErrorLineWatch(const ErrorLineWatch&) = delete;
  ErrorLineWatch& operator=(const ErrorLineWatch&) = delete;

  // False until an error line was logged on this thread since construction.
  bool seen() const { return seen_; }
  // The first such line's message; "" while !seen().
  const std::string& message() const { return message_; }

  // For the logger: true when some watch on this thread still waits for a
  // line, so that the message is worth formatting.
  static bool wanted() noexcept;
  // For the logger: hands the message to every watch on this thread that
  // has none yet. A watch that cannot copy it (out of memory) stays unseen.
  static void offer(const std::string& message) noexcept;

 private:
  std::string message_;
  bool seen_ = false;
  ErrorLineWatch* previous_;
};

}  // namespace tessark

#endif  // TESSARK_UTIL_ERROR_LINE_WATCH_H_
