#ifndef TESSARK_TOOLS_TESSARK_ARGS_H_
#define TESSARK_TOOLS_TESSARK_ARGS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessark::cli {

// A mistake on the command line; main prints its text and exits with 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string name;  // without the leading "--"
  bool takes_value = false;
};

// Options of one command: "--name value", "--name=value" and flags, in any
// order among the positional arguments; "--" ends the options. "--help" and
// "-h" are always known. A later option replaces an earlier one of its name.
class Args {
 public:
  // Reads argv[first..argc). Throws UsageError for an unknown option or one
  // missing its value.
  Args(int argc, char** argv, int first, const std::vector<OptionSpec>& specs);

  bool help() const { return help_; }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // The option's value, or `fallback` when it was not given.
  std::string value(const std::string& name, const std::string& fallback = "") const;
  // The value of an option that must be given (UsageError otherwise).
  std::string required(const std::string& name) const;
  // An integer option in [min, max]; `fallback` when not given. UsageError
  // for anything that is not a whole number in range.
  int64_t integer(const std::string& name, int64_t fallback, int64_t min, int64_t max) const;
  const std::vector<std::string>& positional() const { return positional_; }
  // UsageError unless exactly `count` positional arguments were given;
  // `what` says what they should be ("one object id").
  void expectPositional(std::size_t count, const std::string& what) const;

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

}  // namespace tessark::cli

#endif  // TESSARK_TOOLS_TESSARK_ARGS_H_
