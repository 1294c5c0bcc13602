// Attribute bits and dates between the interface's header and JAM's.
#include "jam/jam_fields.h"

#include <chrono>
#include <cstring>

#include "jam/jam_format.h"

namespace quillet {

namespace {

// Both attribute conversions scan the one table of these pairs, so a row added or removed changes
// the two directions together.
struct BitPair {
  uint32_t interface_bit;
  uint32_t jam_bit;
};

// A bit belongs in one row only: a JAM bit listed twice would set two interface bits on a read.
constexpr BitPair INTERFACE_BITS[] = {
    {0x0001, JAM_MSG_PRIVATE},    {0x0002, JAM_MSG_CRASH},
    {0x0004, JAM_MSG_READ},       {0x0008, JAM_MSG_SENT},
    {0x0010, JAM_MSG_FILEATTACH}, {0x0020, JAM_MSG_INTRANSIT},
    {0x0040, JAM_MSG_ORPHAN},     {0x0080, JAM_MSG_KILLSENT},
    {0x0100, JAM_MSG_LOCAL},      {0x0200, JAM_MSG_HOLD},
    {0x0800, JAM_MSG_FILEREQUEST}, {0x1000, JAM_MSG_RECEIPTREQ},
    {0x4000, JAM_MSG_CONFIRMREQ},
};

// The option must be spelled in upper case, because same_ignoring_case folds only the text it is
// given and not this name.
struct FlagName {
  const char* option;
  uint32_t jam_bit;
};

// The FLAGS options that name a JAM bit. The first seven have no
// stored-message bit, so a read gives them back as FLAGS options, in this
// order; the others come back as interface bits.
constexpr FlagName FLAG_NAMES[] = {
    {"IMM", JAM_MSG_IMMEDIATE}, {"DIR", JAM_MSG_DIRECT},
    {"KFS", JAM_MSG_KILLFILE},  {"TFS", JAM_MSG_TRUNCFILE},
    {"LOK", JAM_MSG_LOCKED},    {"FPU", JAM_MSG_FPU},
    {"A/S", JAM_MSG_ARCHIVESENT},
    {"PVT", JAM_MSG_PRIVATE},   {"HLD", JAM_MSG_HOLD},
    {"CRA", JAM_MSG_CRASH},     {"K/S", JAM_MSG_KILLSENT},
    {"SNT", JAM_MSG_SENT},      {"RCV", JAM_MSG_READ},
    {"FIL", JAM_MSG_FILEATTACH}, {"FRQ", JAM_MSG_FILEREQUEST},
    {"RRQ", JAM_MSG_RECEIPTREQ}, {"CFM", JAM_MSG_CONFIRMREQ},
};
// Counts the leading rows of FLAG_NAMES that jam_flags_of_bits reports, so a row added to or moved
// out of that group has to change this number too.
constexpr size_t FLAGS_ONLY = 7;

// Folds a to upper case and compares it with b as it stands: "imm" matches "IMM", while "IM"
// already fails on its length. Equal lengths also keep b[i] inside the string. Only ASCII letters
// are folded, so no locale enters and the slash of "a/s" stays as it is.
bool same_ignoring_case(std::string_view a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

// Bits without a row are dropped: 0x0401 gives JAM_MSG_PRIVATE alone.
uint32_t jam_attribute_from_interface(uint32_t attributes) {
  uint32_t bits = 0;
  for (const BitPair& p : INTERFACE_BITS) {
    if ((attributes & p.interface_bit) != 0) bits |= p.jam_bit;
  }
  return bits;
}

uint32_t jam_attribute_to_interface(uint32_t attribute) {
  uint32_t bits = 0;
  for (const BitPair& p : INTERFACE_BITS) {
    if ((attribute & p.jam_bit) != 0) bits |= p.interface_bit;
  }
  return bits;
}

// Both tables are needed: in-transit, orphan and local stand only in INTERFACE_BITS, the first
// seven options only in FLAG_NAMES. Bits in both are merged by the OR.
uint32_t jam_attribute_bits_mapped() {
  uint32_t bits = 0;
  for (const BitPair& p : INTERFACE_BITS) bits |= p.jam_bit;
  for (const FlagName& f : FLAG_NAMES) bits |= f.jam_bit;
  return bits;
}

// The whole text must be one option; "IMM DIR" matches no row and gives 0.
uint32_t jam_flag_bit(std::string_view option) {
  for (const FlagName& f : FLAG_NAMES) {
    if (same_ignoring_case(option, f.option)) return f.jam_bit;
  }
  return 0;
}

// Stops after FLAGS_ONLY rows, since the later bits already come back through
// jam_attribute_to_interface and would be reported twice.
std::string jam_flags_of_bits(uint32_t attribute) {
  std::string options;
  for (size_t i = 0; i < FLAGS_ONLY; ++i) {
    if ((attribute & FLAG_NAMES[i].jam_bit) == 0) continue;
    if (!options.empty()) options += ' ';
    options += FLAG_NAMES[i].option;
  }
  return options;
}

// ---- dates -----------------------------------------------------------------

namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

// 64 bits wide, so that products and quotients with it are worked out in 64 bits.
constexpr int64_t DAY_SECONDS = 86400;

// Seconds since 1970 of a local calendar date and time, or -1 when it is
// no valid one.
int64_t seconds_of(int y, int m, int d, int hour, int minute, int second) {
  const year_month_day date{year{y}, month{static_cast<unsigned>(m)},
                            day{static_cast<unsigned>(d)}};
  // A stamp's bit fields can hold more than a clock or calendar allows, such as month 15, hour 31
  // or second 62. The date must pass ok() before the conversion below, which gives no specified
  // day for an invalid month.
  if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return -1;
  }
  const int64_t days_since_1970 = sys_days(date).time_since_epoch().count();
  // 1 January 1980, 00:00:00, is day 3652 and gives 315532800. Dates before 1970 come out
  // negative, which jam_date_of treats like the -1.
  return days_since_1970 * DAY_SECONDS + hour * 3600 + minute * 60 + second;
}

// Turns the -1 and whatever does not fit 32 unsigned bits into 0; 0xFFFFFFFF itself still passes.
uint32_t jam_date_of(int64_t seconds) {
  return seconds < 0 || seconds > int64_t{0xFFFFFFFF}
             ? 0
             : static_cast<uint32_t>(seconds);
}

struct Civil {
  int year, month, day, hour, minute, second, weekday, year_day;
};

// Splits the count into whole days and the seconds left over: 86461 is day 1 and 61 seconds, so 2
// January 1970, 00:01:01.
Civil civil_of(uint32_t date) {
  const int64_t day_count = date / DAY_SECONDS;
  const int64_t rest = date % DAY_SECONDS;
  const sys_days point{days{day_count}};
  const year_month_day ymd{point};
  const sys_days new_year{year_month_day{ymd.year(), month{1}, day{1}}};
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.weekday = static_cast<int>(std::chrono::weekday{point}.c_encoding());
  c.year_day = static_cast<int>((point - new_year).count());
  return c;
}

}  // namespace

// The date word packs years since 1980, month and day in 7, 4 and 5 bits, the time word hours,
// minutes and two-second steps in 5, 6 and 5. Date 0x5861 is 44, 3, 1, so 1 March 2024; time
// 0x6000 is 12:00:00. The zero stamp has month 0, fails the check and gives 0.
uint32_t jam_date_from_stamp(const DateStamp& stamp) {
  return jam_date_of(seconds_of(
      1980 + (stamp.date >> 9), (stamp.date >> 5) & 15, stamp.date & 31,
      stamp.time >> 11, (stamp.time >> 5) & 63, (stamp.time & 31) * 2));
}

DateStamp jam_date_to_stamp(uint32_t date) {
  DateStamp stamp{0, 0};
  if (date == 0) return stamp;
  const Civil c = civil_of(date);
  if (c.year < 1980) return stamp;
  // The last year a JAM date reaches, 2106, gives 126 and fits the 7 bits.
  stamp.date = static_cast<uint16_t>(((c.year - 1980) << 9) | (c.month << 5) |
                                     c.day);
  // An odd second is lost: 59 is stored as 29 and reads back as 58.
  stamp.time = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) |
                                     (c.second / 2));
  return stamp;
}

// The year counts from 1900 and the month from 0: 124 and 2 mean March 2024.
uint32_t jam_date_from_calendar(const CalendarTime& t) {
  return jam_date_of(seconds_of(1900 + t.year, t.month + 1, t.day, t.hour,
                                t.minute, t.second));
}

// Put down digit by digit: a walk through a large area makes one per
// message, and every field of a date from 1980 on has its fixed width.
void jam_date_text(uint32_t date, char text[20]) {
  // Ended first, so that both early returns leave an empty string.
  text[0] = '\0';
  if (date == 0) return;
  const Civil c = civil_of(date);
  if (c.year < 1980) return;
  static constexpr char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Writes exactly two digits and no terminator; the value must lie in 0 to 99.
  auto two = [](char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  two(text, c.day);
  text[2] = ' ';
  // Month 3 starts at offset 6, "Mar".
  std::memcpy(text + 3, MONTHS + 3 * (c.month - 1), 3);
  text[6] = ' ';
  two(text + 7, c.year % 100);
  text[9] = ' ';
  text[10] = ' ';
  two(text + 11, c.hour);
  text[13] = ':';
  two(text + 14, c.minute);
  text[16] = ':';
  two(text + 17, c.second);
  text[19] = '\0';
}

}  // namespace quillet
