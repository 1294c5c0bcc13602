// Small string rules shared by the JAM mapping: what white space is, how a
// kludge keyword is recognised, which data can stand on one line.
#ifndef QUILLET_JAM_JAM_STRINGS_H_
#define QUILLET_JAM_JAM_STRINGS_H_

#include <string_view>

namespace quillet::jam_strings {

constexpr char SOH = '\x01';

inline bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' ||
         c == '\n';
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

inline bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A control line's keyword: its text up to the first ':' or white space
// ("MSGID" of "MSGID: 1:2/3 4", "AREA" of "AREA:FOO", "FLAGS" of "FLAGS
// IMM").
inline std::string_view keyword_of(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && line[end] != ':' && !is_white(line[end])) ++end;
  return line.substr(0, end);
}

// Whether the keyword is `name`, A-Z matched without regard to case.
inline bool keyword_is(std::string_view keyword, std::string_view name) {
  if (keyword.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = keyword[i];
    char n = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (n >= 'a' && n <= 'z') n = static_cast<char>(n - 'a' + 'A');
    if (c != n) return false;
  }
  return true;
}

// The line's value: what follows its keyword and a ':' there, trimmed.
inline std::string_view value_of(std::string_view line) {
  std::string_view rest = line.substr(keyword_of(line).size());
  if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  return trim(rest);
}

// Data that can be one control entry or one text line: no NUL (it would end
// the control buffer), no SOH (it would start another entry), no line end.
inline bool fits_one_line(std::string_view s) {
  for (char c : s) {
    if (c == '\0' || c == SOH || c == '\r' || c == '\n' ||
        c == static_cast<char>(0x8D)) {
      return false;
    }
  }
  return true;
}

}  // namespace quillet::jam_strings

#endif  // QUILLET_JAM_JAM_STRINGS_H_
