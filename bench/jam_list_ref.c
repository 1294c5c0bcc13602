/* The least work a listing of a JAM area can do, as a yardstick for
 * `quillet-area list` beside `cat` of the files: read the index whole, walk
 * its records, take each header record from a 128 KiB window over the .jhr
 * and each text from one over the .jdt (read again only where a record or
 * text lies outside its window), walk the subfields once, look at the text
 * as a listing must (a kludge at its head, a LF in it), and write the same
 * line per message: number, UID, date written, from, to, subject (cut to
 * the interface's fields, control codes blanked) and the text's shown
 * length with its SEEN-BY and PATH lines.
 *
 *   jam_list_ref AREA_PATH > LISTING
 *
 * AREA_PATH is without extension. It takes no lock, checks a record only as
 * far as it must not to read out of bounds, and does not turn texts with
 * kludges at their head, LF line ends or Via lines into what a reader is
 * shown: what a listing cannot skip for plain messages, and no more. Its
 * output is byte for byte the tool's for areas of plain messages that name
 * no charset, which is how its work is known to be the same.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "list_ref_lines.h"

enum {
  AREA_HEADER_SIZE = 1024,
  FIXED_HEADER_SIZE = 76,
  INDEX_RECORD_SIZE = 8,
  WINDOW = 128 * 1024,
  SENDERNAME = 2,
  RECEIVERNAME = 3,
  SUBJECT = 6,
  FTSKLUDGE = 2000,
  SEENBY2D = 2001,
  PATH2D = 2002
};

static const uint32_t DELETED = 0x80000000u;

static int fail(const char* what, const char* name) {
  fprintf(stderr, "jam_list_ref: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

struct window {
  int fd;
  unsigned char bytes[WINDOW];
  uint64_t start;
  size_t filled;
};

/* count bytes at offset, through the window; NULL when the file ends first
 * or the piece is longer than the window. */
static const unsigned char* window_at(struct window* w, uint64_t offset,
                                      size_t count) {
  if (count > WINDOW) return NULL;
  if (offset < w->start || offset + count > w->start + w->filled) {
    ssize_t got = pread(w->fd, w->bytes, WINDOW, (off_t)offset);
    if (got < 0) return NULL;
    w->start = offset;
    w->filled = (size_t)got;
    if ((size_t)got < count) return NULL;
  }
  return w->bytes + (offset - w->start);
}

/* Days from 1970-01-01 to a civil date, and back (proleptic Gregorian). */
static void civil_of(int64_t days, int* year, unsigned* month, unsigned* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = (unsigned)(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = (int)(yoe + era * 400 + (*month <= 2));
}

/* JAM's local time in seconds as a DOS date and time; 0 and 0 before 1980. */
static void stamp_of(uint32_t seconds, uint32_t* date, uint32_t* time) {
  *date = *time = 0;
  if (seconds == 0) return;
  int year;
  unsigned month, day;
  civil_of(seconds / 86400, &year, &month, &day);
  if (year < 1980) return;
  const uint32_t s = seconds % 86400;
  *date = (uint32_t)(year - 1980) << 9 | month << 5 | day;
  *time = (s / 3600) << 11 | (s / 60 % 60) << 5 | (s % 60) / 2;
}

/* A name as the interface holds it: up to its NUL, at most 35 (71) bytes. */
static size_t name_length(const unsigned char* data, size_t size, size_t field) {
  if (size > field - 1) size = field - 1;
  return strnlen((const char*)data, size);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: jam_list_ref AREA_PATH\n");
    return 2;
  }
  char names[3][4096];
  const char* suffixes[3] = {"jhr", "jdt", "jdx"};
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    snprintf(names[i], sizeof names[i], "%s.%s", argv[1], suffixes[i]);
    fds[i] = open(names[i], O_RDONLY);
    if (fds[i] < 0) return fail("cannot open", names[i]);
  }
  struct stat st;
  if (fstat(fds[2], &st) != 0) return fail("cannot stat", names[2]);
  const size_t index_size = (size_t)st.st_size;
  unsigned char* records = malloc(index_size + 1);
  if (records == NULL) return fail("no memory for", names[2]);
  if (pread(fds[2], records, index_size, 0) != (ssize_t)index_size)
    return fail("cannot read", names[2]);
  static struct window headers, texts;
  headers.fd = fds[0];
  texts.fd = fds[1];
  const unsigned char* area = window_at(&headers, 0, AREA_HEADER_SIZE);
  if (area == NULL) return fail("cannot read", names[0]);
  const uint32_t base = get32(area + 20);
  unsigned long unusual = 0, charsets = 0;
  for (size_t at = 0; at + INDEX_RECORD_SIZE <= index_size;
       at += INDEX_RECORD_SIZE) {
    const uint32_t number = base + (uint32_t)(at / INDEX_RECORD_SIZE);
    const uint32_t offset = get32(records + at + 4);
    if (offset == 0xFFFFFFFFu) continue;
    const unsigned char* h = window_at(&headers, offset, FIXED_HEADER_SIZE);
    if (h == NULL || memcmp(h, "JAM", 4) != 0) continue;
    const uint32_t subfield_len = get32(h + 8);
    if ((get32(h + 52) & DELETED) != 0) continue;
    h = window_at(&headers, offset, FIXED_HEADER_SIZE + (size_t)subfield_len);
    if (h == NULL) continue;
    struct listed m = {number, number, 0, 0, {NULL, NULL, NULL}, {0, 0, 0}, 0};
    static const unsigned char empty[1];
    for (int i = 0; i < 3; ++i) m.names[i] = empty;
    stamp_of(get32(h + 36), &m.date, &m.time);
    size_t foot = 0;
    const unsigned char* sf = h + FIXED_HEADER_SIZE;
    const unsigned char* end = sf + subfield_len;
    while (end - sf >= 8) {
      const uint32_t id = get16(sf), hi = get16(sf + 2), len = get32(sf + 4);
      const unsigned char* data = sf + 8;
      if (len > (size_t)(end - data)) break;
      sf = data + len;
      if (hi != 0) continue;
      const int which = id == SENDERNAME ? 0 : id == RECEIVERNAME ? 1
                        : id == SUBJECT  ? 2 : -1;
      if (which >= 0 && m.names[which] == empty) {
        m.names[which] = data;
        m.lengths[which] = name_length(data, len, which == 2 ? 72 : 36);
      } else if (id == SEENBY2D) {
        foot += 8 + 1 + len + 1;
      } else if (id == PATH2D) {
        foot += 6 + 1 + len + 1;
      } else if (id == FTSKLUDGE) {
        charsets += len >= 5 && (memcmp(data, "CHRS:", 5) == 0 ||
                                 (len >= 8 && memcmp(data, "CHARSET:", 8) == 0));
      }
    }
    const uint32_t text_length = get32(h + 64);
    const unsigned char* text = window_at(&texts, get32(h + 60), text_length);
    if (text_length != 0 && text == NULL) continue;
    if (text_length != 0 &&
        (text[0] == 1 || memchr(text, '\n', text_length) != NULL))
      ++unusual;
    const int cr = foot != 0 && text_length != 0 && text[text_length - 1] != '\r';
    m.text_length = text_length + (uint32_t)cr + (uint32_t)foot;
    put_line(&m);
  }
  flush_out();
  if (charsets != 0 || unusual != 0)
    fprintf(stderr,
            "jam_list_ref: %lu messages name a charset, %lu texts are not "
            "plain; shown as stored\n",
            charsets, unusual);
  free(records);
  for (int i = 0; i < 3; ++i) close(fds[i]);
  return 0;
}
