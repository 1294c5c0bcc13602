// Message text between the interface and .jdt; the rules are in jam_text.h.
#include "jam/jam_text.h"

#include <algorithm>
#include <cstring>

#include "jam/jam_strings.h"
#include "msgbase/control_info.h"

namespace quillet {

using namespace jam_strings;

// Copied a run of lines at a time: most texts hold no LF at all, and every
// message read passes through here.
std::string jam_text_with_cr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', from)) {
    // CR LF is one CR, a lone LF another.
    const size_t end = lf > from && text[lf - 1] == '\r' ? lf - 1 : lf;
    out.append(text.substr(from, end - from));
    out.push_back('\r');
    from = lf + 1;
  }
  out.append(text.substr(from));
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string jam_unescape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 +
                                      hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back('\\');
    }
  }
  return out;
}

void jam_take_head_kludges(std::string& text, std::string& control) {
  if (text.empty() || text[0] != SOH) return;
  uint32_t length = static_cast<uint32_t>(
      std::min<size_t>(text.size(), UINT32_MAX));
  const uint32_t before = length;
  ControlBuffer taken = extract_control(text.c_str(), nullptr, &length);
  if (!taken) throw std::bad_alloc();
  control += taken.get();
  text.erase(0, before - length);
}

// ---- the foot --------------------------------------------------------------

namespace {

constexpr std::string_view SEEN_BY = "SEEN-BY:";
constexpr std::string_view PATH = "\x01PATH:";
constexpr std::string_view VIA = "\x01Via";

enum FootKind { NOT_FOOT = 0, SEEN_BY_LINE = 1, PATH_LINE = 2, VIA_LINE = 3 };

// The address as JAM writes it, read left to right:
// zone ':' net '/' node, then '.' point, then '@' and a domain of one word.
bool is_jam_address(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  auto sign = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  if (!(digits() && sign(':') && digits() && sign('/') && digits())) {
    return false;
  }
  if (sign('.') && !digits()) return false;
  if (!sign('@')) return i == s.size();
  const std::string_view domain = s.substr(i);
  return !domain.empty() && fits_one_line(domain) &&
         domain.find_first_of(" \t") == std::string_view::npos;
}

int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// YYYYMMDDHHMMSS with every part in its range.
bool is_trace_stamp(std::string_view s) {
  if (s.size() != 14 || !is_digits(s)) return false;
  const int month = number(s.substr(4, 2));
  const int day = number(s.substr(6, 2));
  return number(s.substr(0, 4)) >= 1992 && month >= 1 && month <= 12 &&
         day >= 1 && day <= 31 && number(s.substr(8, 2)) <= 23 &&
         number(s.substr(10, 2)) <= 59 && number(s.substr(12, 2)) <= 59;
}

// The data of the subfield the line becomes, when the line is a foot line
// that the read rebuilds exactly.
FootKind foot_kind(std::string_view line, JamSubfield& subfield) {
  auto exact = [&](std::string_view prefix, uint16_t lo_id) {
    const std::string_view data = line.substr(prefix.size());
    if (data.empty() || data[0] != ' ') return false;
    const std::string_view value = data.substr(1);
    if (value.empty() || trim(value) != value || !fits_one_line(value)) {
      return false;
    }
    subfield = JamSubfield{lo_id, 0, std::string(value)};
    return true;
  };
  if (line.substr(0, SEEN_BY.size()) == SEEN_BY) {
    return exact(SEEN_BY, JAM_SEENBY2D) ? SEEN_BY_LINE : NOT_FOOT;
  }
  if (line.substr(0, PATH.size()) == PATH) {
    return exact(PATH, JAM_PATH2D) ? PATH_LINE : NOT_FOOT;
  }
  if (line.substr(0, VIA.size()) == VIA && exact(VIA, JAM_FTSKLUDGE)) {
    const std::string trace = jam_trace_of_via(subfield.data);
    if (!trace.empty()) {
      subfield = JamSubfield{JAM_TRACE, 0, trace};
      return VIA_LINE;
    }
    subfield.data = std::string(line.substr(1));
    return subfield.data.size() <= jam_subfield_limit(JAM_FTSKLUDGE)
               ? VIA_LINE
               : NOT_FOOT;
  }
  return NOT_FOOT;
}

// An FTSKLUDGE that a Via foot line gives: "Via", a blank, and a value
// with no white space at its ends.
bool is_via_kludge(uint16_t lo_id, std::string_view data) {
  if (lo_id != JAM_FTSKLUDGE || !data.starts_with("Via ")) return false;
  const std::string_view value = data.substr(4);
  return !value.empty() && trim(value) == value;
}

}  // namespace

std::vector<JamSubfield> jam_take_foot_lines(std::string& text) {
  std::vector<JamSubfield> foot;
  if (text.empty() || text.back() != '\r') return foot;
  // Backwards, line by line: text[keep - 1] is the CR that ends the line
  // at hand, and everything from keep on is foot.
  size_t keep = text.size();
  int last = VIA_LINE;
  while (keep > 0) {
    const size_t line_end = keep - 1;
    const size_t cr =
        line_end == 0 ? std::string::npos : text.rfind('\r', line_end - 1);
    const size_t from = cr == std::string::npos ? 0 : cr + 1;
    JamSubfield s;
    const int kind =
        foot_kind(std::string_view(text).substr(from, line_end - from), s);
    if (kind == NOT_FOOT || kind > last) break;
    last = kind;
    foot.push_back(std::move(s));
    keep = from;
  }
  std::reverse(foot.begin(), foot.end());
  text.erase(keep);
  return foot;
}

bool jam_is_foot_subfield(const JamSubfield& s) {
  return jam_is_foot_subfield(s.lo_id, s.hi_id, s.data);
}

bool jam_is_foot_subfield(uint16_t lo_id, uint16_t hi_id,
                          std::string_view data) {
  // The kind first: every message has subfields of other kinds, and those
  // are no foot line whatever they hold.
  if (hi_id != 0 || (lo_id != JAM_SEENBY2D && lo_id != JAM_PATH2D &&
                     lo_id != JAM_TRACE && lo_id != JAM_FTSKLUDGE)) {
    return false;
  }
  if (!fits_one_line(data)) return false;
  switch (lo_id) {
    case JAM_SEENBY2D:
    case JAM_PATH2D:
      return true;
    case JAM_TRACE:
      return !jam_via_of_trace(data).empty();
    default:
      return is_via_kludge(lo_id, data);
  }
}

std::string jam_foot_lines(const std::vector<JamSubfield>& subfields) {
  std::string seen_by, path, via;
  for (const JamSubfield& s : subfields) {
    if (!jam_is_foot_subfield(s)) continue;
    if (s.lo_id == JAM_SEENBY2D) {
      seen_by += std::string(SEEN_BY) + ' ' + s.data + '\r';
    } else if (s.lo_id == JAM_PATH2D) {
      path += std::string(PATH) + ' ' + s.data + '\r';
    } else if (s.lo_id == JAM_TRACE) {
      via += std::string(VIA) + ' ' + jam_via_of_trace(s.data) + '\r';
    } else {
      via += SOH + s.data + '\r';
    }
  }
  return seen_by + path + via;
}

size_t jam_foot_line_size(uint16_t lo_id, uint16_t hi_id,
                          std::string_view data) {
  if (!jam_is_foot_subfield(lo_id, hi_id, data)) return 0;
  switch (lo_id) {
    case JAM_SEENBY2D:
      return SEEN_BY.size() + 1 + data.size() + 1;
    case JAM_PATH2D:
      return PATH.size() + 1 + data.size() + 1;
    case JAM_TRACE:
      return VIA.size() + 1 + jam_via_of_trace(data).size() + 1;
    default:
      return 1 + data.size() + 1;
  }
}

size_t jam_foot_lines_size(const std::vector<JamSubfield>& subfields) {
  size_t size = 0;
  for (const JamSubfield& s : subfields) {
    size += jam_foot_line_size(s.lo_id, s.hi_id, s.data);
  }
  return size;
}

std::string jam_trace_of_via(std::string_view via) {
  const size_t blank = via.find(" @");
  if (blank == std::string_view::npos) return "";
  const std::string_view address = via.substr(0, blank);
  const std::string_view stamp = via.substr(blank + 2);
  // @YYYYMMDD.HHMMSS and nothing after it, so that nothing is lost.
  if (stamp.size() != 15 || stamp[8] != '.') return "";
  const std::string digits =
      std::string(stamp.substr(0, 8)) + std::string(stamp.substr(9));
  if (!is_trace_stamp(digits) || !is_jam_address(address)) return "";
  return digits + std::string(address);
}

std::string jam_via_of_trace(std::string_view trace) {
  if (trace.size() <= 14 || !is_trace_stamp(trace.substr(0, 14))) return "";
  std::string_view address = trace.substr(14);
  while (!address.empty() && address.front() == ' ') address.remove_prefix(1);
  if (!is_jam_address(address)) return "";
  return std::string(address) + " @" + std::string(trace.substr(0, 8)) + '.' +
         std::string(trace.substr(8, 6));
}

}  // namespace quillet
