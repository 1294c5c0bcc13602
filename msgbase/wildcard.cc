// Case-free wildcard matching for the directory search.
#include "msgbase/wildcard.h"

#include <cstring>

namespace quillet {

namespace {

// ASCII only: names of message files are digits and ".msg", and folding bytes
// above 0x7F by the current locale would make the same directory look
// different to two programs.
char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool match_here(const char* p, const char* n) {
  // Iterative matching with one backtrack point: the last '*' seen. This
  // stays linear-ish on names like "aaaa...b" where the recursive form
  // would explode.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n != '\0') {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p == '?' || (*p != '\0' && fold(*p) == fold(*n))) {
      ++p;
      ++n;
    } else if (star != nullptr) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

}  // namespace

bool wildcard_match(const char* pattern, const char* name) {
  if (match_here(pattern, name)) return true;
  size_t length = std::strlen(pattern);
  if (length >= 2 && pattern[length - 2] == '.' && pattern[length - 1] == '*' &&
      std::strchr(name, '.') == nullptr) {
    // Match the pattern without its ".*" against the dot-less name.
    char stem[256];
    if (length - 2 >= sizeof stem) return false;
    std::memcpy(stem, pattern, length - 2);
    stem[length - 2] = '\0';
    return match_here(stem, name);
  }
  return false;
}

bool names_equal_nocase(const char* a, const char* b) {
  while (*a != '\0' && fold(*a) == fold(*b)) {
    ++a;
    ++b;
  }
  return *a == '\0' && *b == '\0';
}

}  // namespace quillet
