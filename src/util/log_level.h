#ifndef TESSARK_UTIL_LOG_LEVEL_H_
#define TESSARK_UTIL_LOG_LEVEL_H_

namespace tessark {

// The process-wide log level set by tsrk_set_log_level (initially 2): lines
// of a level above it are not written (1 errors, 2 info; 0 or less none).
int& globalLogLevel();

}  // namespace tessark

#endif  // TESSARK_UTIL_LOG_LEVEL_H_
