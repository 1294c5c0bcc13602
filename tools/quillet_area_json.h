// JSON output of quillet-area: one object per line.
#ifndef QUILLET_TOOLS_QUILLET_AREA_JSON_H_
#define QUILLET_TOOLS_QUILLET_AREA_JSON_H_

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace quillet {

// Stored names and texts are bytes in whatever character set their writer
// used; JSON must be UTF-8, so a byte sequence that is not valid UTF-8
// becomes U+FFFD rather than making the output unreadable.
inline std::string json_line(const nlohmann::json& object) {
  std::string line =
      object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  return line;
}

inline void print_json_line(const nlohmann::json& object) {
  const std::string line = json_line(object);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace quillet

#endif  // QUILLET_TOOLS_QUILLET_AREA_JSON_H_
