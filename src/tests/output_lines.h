#pragma once
// Reading the progress lines the model-server clients print (without std::regex, which
// trips a false uninitialised-use warning of g++ 12 in sanitizer builds).

#include <string>
#include <string_view>
#include <vector>

namespace sorvi::testing {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// "12", "1.5" followed by one of the units of the debug duration form.
inline bool is_debug_duration(std::string_view s) {
  for (std::string_view unit : {"ns", "\xC2\xB5s", "ms", "s"}) {
    if (s.size() <= unit.size() || s.substr(s.size() - unit.size()) != unit) continue;
    std::string_view num = s.substr(0, s.size() - unit.size());
    bool digit = false, dot = false;
    bool ok = true;
    for (char c : num) {
      if (c >= '0' && c <= '9') digit = true;
      else if (c == '.' && !dot && digit) dot = true;
      else ok = false;
    }
    if (ok && digit && num.back() != '.') return true;
  }
  return false;
}

// The rest of `line` after `prefix`, or "" when the line does not start with it.
inline bool after(const std::string& line, std::string_view prefix, std::string* rest) {
  if (line.rfind(prefix, 0) != 0) return false;
  *rest = line.substr(prefix.size());
  return true;
}

}  // namespace sorvi::testing
