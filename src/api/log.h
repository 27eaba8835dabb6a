#ifndef TESSARK_API_LOG_H_
#define TESSARK_API_LOG_H_

namespace tessark {

// Every line the library writes goes through these two calls. Each builds the
// whole line ("[Tessark INFO]  " or "[Tessark ERROR] ", the component, ": ",
// the printf-formatted message, "\n") and hands it to stderr in one write, so
// lines from concurrent threads never interleave.
void logInfo(const char* component, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void logError(const char* component, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace tessark

#endif  // TESSARK_API_LOG_H_
