/*
 * Splits and rebuilds the engine's flag text and merges the program's flags into the
 * environment's. Splitting drops quotes and breaks at unquoted blanks; joining quotes the value of
 * any flag holding a blank. Merging appends each program flag in turn, except host-resolver rules
 * when the environment has a rules flag: those are appended to the last such flag.
 */
#include "framework/engine_flags.hpp"

#include <algorithm>

namespace fw {

namespace {

constexpr std::string_view kHostResolverRules = "--host-resolver-rules=";

bool is_host_resolver_rules(const std::string& flag) { return flag.starts_with(kHostResolverRules); }

}  // namespace

std::vector<std::string> split_engine_flags(std::string_view text) {
  std::vector<std::string> flags;
  std::string flag;
  bool quoted = false;
  for (char c : text) {
    // A quote only toggles quoting and is never kept, so a"b c" reads as the single flag ab c.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!flag.empty()) flags.push_back(flag);
      flag.clear();
    } else {
      flag.push_back(c);
    }
  }
  if (!flag.empty()) flags.push_back(flag);
  return flags;
}

std::string join_engine_flags(const std::vector<std::string>& flags) {
  std::string text;
  for (const std::string& flag : flags) {
    if (!text.empty()) text.push_back(' ');
    const auto equals = flag.find('=');
    if (flag.find(' ') == std::string::npos) {
      text += flag;
    } else if (equals == std::string::npos) {
      text += '"' + flag + '"';
    } else {
      // For example, --name=a b is written as --name="a b".
      text += flag.substr(0, equals + 1) + '"' + flag.substr(equals + 1) + '"';
    }
  }
  return text;
}

std::string add_engine_flags(std::string_view environment, std::string_view program) {
  std::vector<std::string> flags = split_engine_flags(environment);
  for (std::string& added : split_engine_flags(program)) {
    // The last of the environment's rules flags is the one in force; the program's join it.
    const auto earlier = std::find_if(flags.rbegin(), flags.rend(), is_host_resolver_rules);
    if (is_host_resolver_rules(added) && earlier != flags.rend()) {
      const std::string rules = added.substr(kHostResolverRules.size());
      // The separator goes in only when both the earlier flag and the added rules carry some text.
      if (earlier->size() > kHostResolverRules.size() && !rules.empty()) *earlier += ", ";
      *earlier += rules;
    } else {
      flags.push_back(std::move(added));
    }
  }
  return join_engine_flags(flags);
}

}  // namespace fw
