// Name matching for the directory search, without regard to case.
#ifndef QUILLET_MSGBASE_WILDCARD_H_
#define QUILLET_MSGBASE_WILDCARD_H_

namespace quillet {

// 1 when name matches pattern: '*' stands for any run of characters, '?' for
// any one, every other character for itself ignoring ASCII case. As on the
// old system, a pattern ending in ".*" also matches a name without a dot
// ("*.*" matches every name, "READ.*" matches "READ").
bool wildcard_match(const char* pattern, const char* name);

// 1 when the two names are equal ignoring ASCII case.
bool names_equal_nocase(const char* a, const char* b);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_WILDCARD_H_
