/* What the listing yardsticks share: the line `quillet-area list` writes for
 * a message (number, UID, date written, from, to, subject, text length,
 * tab-separated), put together by hand into an output buffer written in
 * 64 KiB pieces, and the little-endian reads of the formats.
 */
#ifndef QUILLET_BENCH_LIST_REF_LINES_H_
#define QUILLET_BENCH_LIST_REF_LINES_H_

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { OUT_SIZE = 64 * 1024, LINE_MAX_SIZE = 512 };

static uint32_t get16(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

static uint32_t get32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
         (uint32_t)p[3] << 24;
}

static char out[OUT_SIZE];
static size_t out_used;

static void flush_out(void) {
  size_t done = 0;
  while (done < out_used) {
    ssize_t n = write(1, out + done, out_used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exit(1);
    done += (size_t)n;
  }
  out_used = 0;
}

static char* put_number(char* at, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

static char* put_two(char* at, unsigned v) {
  *at++ = (char)('0' + v / 10 % 10);
  *at++ = (char)('0' + v % 10);
  return at;
}

/* A DOS date and time as "YYYY-MM-DD HH:MM:SS", or "none" for no date. */
static char* put_stamp(char* at, uint32_t date, uint32_t time) {
  if (date == 0) {
    memcpy(at, "none", 4);
    return at + 4;
  }
  unsigned year = 1980 + (date >> 9);
  *at++ = (char)('0' + year / 1000);
  *at++ = (char)('0' + year / 100 % 10);
  at = put_two(at, year % 100);
  *at++ = '-';
  at = put_two(at, (date >> 5) & 15);
  *at++ = '-';
  at = put_two(at, date & 31);
  *at++ = ' ';
  at = put_two(at, time >> 11);
  *at++ = ':';
  at = put_two(at, (time >> 5) & 63);
  *at++ = ':';
  at = put_two(at, (time & 31) * 2);
  return at;
}

/* A name of n bytes, control codes blanked. */
static char* put_field(char* at, const unsigned char* field, size_t n) {
  for (size_t i = 0; i < n; ++i) at[i] = field[i] < 0x20 ? ' ' : (char)field[i];
  return at + n;
}

/* A message's line: the names already cut to what the tool shows. */
struct listed {
  uint32_t number, uid;
  uint32_t date, time; /* DOS date and time, 0 and 0 for none */
  const unsigned char* names[3];
  size_t lengths[3];
  uint32_t text_length;
};

static void put_line(const struct listed* m) {
  if (out_used + LINE_MAX_SIZE > OUT_SIZE) flush_out();
  char* line = out + out_used;
  line = put_number(line, m->number);
  *line++ = '\t';
  line = put_number(line, m->uid);
  *line++ = '\t';
  line = put_stamp(line, m->date, m->time);
  for (int i = 0; i < 3; ++i) {
    *line++ = '\t';
    line = put_field(line, m->names[i], m->lengths[i]);
  }
  *line++ = '\t';
  line = put_number(line, m->text_length);
  *line++ = '\n';
  out_used = (size_t)(line - out);
}

#endif /* QUILLET_BENCH_LIST_REF_LINES_H_ */
