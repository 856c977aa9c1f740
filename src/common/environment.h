// Settings from the process environment: the one reader of variables, and the
// one parser of on/off switches. The daemon reads every variable once at
// start-up, before any thread exists, into the options records it passes down;
// nothing reads or writes the environment afterwards.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// The process environment as start-up sees it. Tests substitute a map.
class Environment {
 public:
  virtual ~Environment() = default;
  // The raw bytes of the variable, or nullopt when unset.
  virtual std::optional<std::string> get(const char* name) const = 0;
};

// getenv.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const char* name) const override;
};

// A fixed set of variables.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars(vars) {}
  std::optional<std::string> get(const char* name) const override;

  std::map<std::string, std::string> vars;
};

// How one switch is spelled. Each switch keeps the spellings it has always
// accepted, so they differ in trimming and letter case.
struct SwitchSpelling {
  bool trim = false;                 // white space around the value is ignored
  bool ignore_case = false;          // ASCII letter case of the words is ignored
  std::vector<std::string_view> on;  // the values that mean on
};

// True when `raw` is present, valid UTF-8 and (after the spelling's trimming)
// one of its words. Anything else, unset included, is off.
bool switch_on(const std::optional<std::string>& raw, const SwitchSpelling& spelling);

// The variable's value when it is set and valid UTF-8; otherwise nullopt.
std::optional<std::string> text_var(const Environment& env, const char* name);

}  // namespace kelm
