// What the store fuzz targets hold of a listing: for every message a walk
// finds, with the lock held and without it, a summary and a header read of
// the same message agree, in what they give or in how they fail. A store's
// lean path reads the bytes where they lie; whatever the files hold, it
// must never decide a message differently from the full read.
#ifndef QUILLET_FUZZ_FUZZ_SUMMARY_CHECKS_H_
#define QUILLET_FUZZ_FUZZ_SUMMARY_CHECKS_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "msgbase/area.h"
#include "msgbase/charset.h"
#include "testing/area_lock.h"

namespace quillet_fuzz {

inline std::string_view charset_line_of(const quillet::Message& m) {
  for (std::string_view line : m.control()) {
    if (quillet::names_charset(line)) return line;
  }
  return {};
}

// Numbers in a gap and past the end are tried as well: the two reads must
// fail alike there too.
inline void check_summary(quillet::Area& area, uint32_t number) {
  quillet::Message header_read;
  quillet::HeaderSummary summary;
  const quillet::Status full = area.read_header(number, header_read);
  const quillet::Status lean = area.read_summary(number, summary);
  FUZZ_CHECK(full.ok() == lean.ok());
  if (!full.ok()) {
    FUZZ_CHECK(full.error().kind() == lean.error().kind());
    return;
  }
  FUZZ_CHECK(summary.number == number);
  FUZZ_CHECK(summary.uid == header_read.uid());
  FUZZ_CHECK(summary.date_written.date == header_read.header().date_written.date);
  FUZZ_CHECK(summary.date_written.time == header_read.header().date_written.time);
  FUZZ_CHECK(summary.from == header_read.from());
  FUZZ_CHECK(summary.to == header_read.to());
  FUZZ_CHECK(summary.subject == header_read.subject());
  FUZZ_CHECK(summary.charset_line == charset_line_of(header_read));
  FUZZ_CHECK(summary.text_length == header_read.text_length());
}

// More steps than any input of the fuzzer's size can hold messages.
constexpr int SUMMARY_WALK_LIMIT = 64;

// What a summary says, copied out of the area's room.
struct SummarySeen {
  uint32_t number = 0;
  bool ok = false;
  quillet::ErrorKind kind = quillet::ErrorKind::NONE;
  uint32_t uid = 0, text_length = 0;
  std::string from, to, subject, charset_line;
  bool operator==(const SummarySeen&) const = default;
};

inline SummarySeen seen(uint32_t number, const quillet::Status& read,
                        const quillet::HeaderSummary& s) {
  SummarySeen out;
  out.number = number;
  out.ok = read.ok();
  if (!read.ok()) {
    out.kind = read.error().kind();
    return out;
  }
  out.uid = s.uid;
  out.text_length = s.text_length;
  out.from = s.from;
  out.to = s.to;
  out.subject = s.subject;
  out.charset_line = s.charset_line;
  return out;
}

// A walk by read_summaries visits what next_number and read_summary give,
// message by message, numbers rising, and fails where next_number fails.
inline void check_summary_walk(quillet::Area& area) {
  std::vector<SummarySeen> expected;
  bool walk_failed = false;
  quillet::HeaderSummary one;
  for (uint32_t number = 0;
       expected.size() < static_cast<size_t>(SUMMARY_WALK_LIMIT);) {
    quillet::Result<uint32_t> next = area.next_number(number);
    if (!next.ok()) walk_failed = true;
    if (!next.ok() || *next == 0) break;
    FUZZ_CHECK(*next > number);
    expected.push_back(seen(*next, area.read_summary(*next, one), one));
    number = *next;
  }
  std::vector<SummarySeen> visited;
  quillet::HeaderSummary batch;
  const quillet::Status walk = area.read_summaries(
      0, batch, [&](uint32_t number, const quillet::Status& read) {
        visited.push_back(seen(number, read, batch));
        return visited.size() < static_cast<size_t>(SUMMARY_WALK_LIMIT);
      });
  FUZZ_CHECK(visited == expected);
  if (visited.size() < static_cast<size_t>(SUMMARY_WALK_LIMIT)) {
    FUZZ_CHECK(walk.ok() != walk_failed);
  }
}

inline void check_summaries(const std::string& path) {
  quillet::Result<quillet::Area> opened = quillet::open_area(path);
  if (!opened.ok()) return;
  quillet::Area& area = *opened;
  for (bool locked : {false, true}) {
    const std::optional<quillet::AreaLock> lock =
        quillet::testing::lock_if(area, locked);
    if (lock.has_value() != locked) continue;
    uint32_t number = 0;
    for (int i = 0; i < SUMMARY_WALK_LIMIT; ++i) {
      quillet::Result<uint32_t> next = area.next_number(number);
      if (!next.ok() || *next == 0 || *next <= number) break;
      if (*next > number + 1) check_summary(area, number + 1);
      check_summary(area, *next);
      number = *next;
    }
    check_summary(area, number + 1);
    check_summary_walk(area);
  }
}

}  // namespace quillet_fuzz

#endif  // QUILLET_FUZZ_FUZZ_SUMMARY_CHECKS_H_
