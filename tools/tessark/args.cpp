/*
 * Sorts a command's arguments in one pass into option values, positional arguments and a help
 * flag, checking options against the specs the command passes in. The accessors then read that
 * stored result, and number and count checks happen only when a command asks for them. Mistakes
 * found at either stage are thrown as UsageError.
 */
#include "args.h"

#include <cerrno>
#include <cstdlib>

namespace tessark::cli {

Args::Args(int argc, char** argv, int first, const std::vector<OptionSpec>& specs) {
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" or an empty string counts as positional.
    if (options_done || arg.size() < 2 || arg[0] != '-' || arg == "-") {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      help_ = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) throw UsageError("unknown option " + arg);
    std::string name = arg.substr(2);
    std::string inline_value;
    bool has_inline = false;
    // Only the first '=' splits, so "--set=a=b" gives name "set" and value "a=b".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
      has_inline = true;
    }
    const OptionSpec* option = nullptr;
    for (const OptionSpec& known : specs) {
      if (known.name == name) option = &known;
    }
    if (option == nullptr) throw UsageError("unknown option --" + name);
    if (!option->takes_value) {
      if (has_inline) throw UsageError("option --" + name + " takes no value");
      // A flag is stored with an empty value so that has() finds it.
      values_[name] = "";
    } else if (has_inline) {
      values_[name] = inline_value;
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, so "--min -5" stores "-5".
      values_[name] = argv[++i];
    } else {
      throw UsageError("option --" + name + " needs a value");
    }
  }
}

std::string Args::value(const std::string& name, const std::string& fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

std::string Args::required(const std::string& name) const {
  const auto it = values_.find(name);
  // An empty value, as from "--name=", is refused like a missing option.
  if (it == values_.end() || it->second.empty()) throw UsageError("--" + name + " is required");
  return it->second;
}

int64_t Args::integer(const std::string& name, int64_t fallback, int64_t min, int64_t max) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  const std::string& text = it->second;
  char* end = nullptr;
  // strtoll sets errno only on failure, so an older ERANGE must be cleared first.
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  // Empty text needs its own test because strtoll returns 0 with end at the terminator; for "12x",
  // end stops at 'x'.
  if (text.empty() || *end != '\0' || errno == ERANGE || parsed < min || parsed > max) {
    throw UsageError("--" + name + " must be a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + text + "'");
  }
  return parsed;
}

void Args::expectPositional(std::size_t count, const std::string& what) const {
  if (positional_.size() == count) return;
  if (count == 0) throw UsageError("unexpected argument " + positional_[0]);
  throw UsageError("expected " + what + ", got " + std::to_string(positional_.size()) +
                   " arguments");
}

}  // namespace tessark::cli
