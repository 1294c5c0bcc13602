/* The least work a listing of a Squish area can do, as a yardstick for
 * `quillet-area list` beside `cat` of the files: read the index whole, walk
 * its records, take each frame from a 128 KiB window over the data file
 * (read again only where a frame lies outside it), and write the same line
 * per message: number, UID, date written, from, to, subject (cut to their
 * fields, control codes blanked) and the text length, tab-separated.
 *
 *   squish_list_ref AREA_PATH > LISTING
 *
 * AREA_PATH is without extension. It takes no lock, checks a frame only as
 * far as it must not to read out of bounds, and shows names as stored even
 * where a CHRS line names their charset (it still looks for one): what a
 * listing cannot skip, and no more. Its output is byte for byte the tool's
 * for areas whose messages name no charset, which is how its work is
 * known to be the same.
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
  BASE_SIZE = 256,
  FRAME_HEADER_SIZE = 28,
  MESSAGE_HEADER_SIZE = 238,
  INDEX_RECORD_SIZE = 12,
  WINDOW = 128 * 1024
};

static int fail(const char* what, const char* name) {
  fprintf(stderr, "squish_list_ref: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

static int names_charset(const unsigned char* control, size_t size) {
  const unsigned char* end = control + strnlen((const char*)control, size);
  for (const unsigned char* p = control; p < end; ++p) {
    p = memchr(p, 1, (size_t)(end - p));
    if (p == NULL) return 0;
    const size_t left = (size_t)(end - p - 1);
    if ((left >= 5 && memcmp(p + 1, "CHRS:", 5) == 0) ||
        (left >= 8 && memcmp(p + 1, "CHARSET:", 8) == 0))
      return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: squish_list_ref AREA_PATH\n");
    return 2;
  }
  char data_name[4096], index_name[4096];
  snprintf(data_name, sizeof data_name, "%s.sqd", argv[1]);
  snprintf(index_name, sizeof index_name, "%s.sqi", argv[1]);
  int data = open(data_name, O_RDONLY);
  if (data < 0) return fail("cannot open", data_name);
  int index = open(index_name, O_RDONLY);
  if (index < 0) return fail("cannot open", index_name);
  struct stat st;
  if (fstat(index, &st) != 0) return fail("cannot stat", index_name);
  size_t index_size = (size_t)st.st_size;
  unsigned char* records = malloc(index_size + 1);
  if (records == NULL) return fail("no memory for", index_name);
  if (pread(index, records, index_size, 0) != (ssize_t)index_size)
    return fail("cannot read", index_name);
  static unsigned char window[WINDOW];
  unsigned char base[BASE_SIZE];
  if (pread(data, base, BASE_SIZE, 0) != BASE_SIZE)
    return fail("cannot read", data_name);
  const uint32_t skip = get16(base + 130) ? get16(base + 130) : FRAME_HEADER_SIZE;
  uint64_t window_start = 0;
  size_t window_filled = 0;
  const size_t want = skip + MESSAGE_HEADER_SIZE + 256;
  uint32_t number = 0;
  unsigned long charsets = 0;
  for (size_t at = 0; at + INDEX_RECORD_SIZE <= index_size;
       at += INDEX_RECORD_SIZE) {
    const uint32_t offset = get32(records + at);
    const uint32_t uid = get32(records + at + 4);
    ++number;
    if (offset == 0) continue;
    if (offset < window_start || offset + want > window_start + window_filled) {
      ssize_t got = pread(data, window, WINDOW, offset);
      if (got < 0) return fail("cannot read", data_name);
      window_start = offset;
      window_filled = (size_t)got;
    }
    const unsigned char* frame = window + (offset - window_start);
    const size_t held = window_filled - (size_t)(offset - window_start);
    if (held < skip + MESSAGE_HEADER_SIZE) continue;
    const uint32_t used = get32(frame + 16);
    const uint32_t control = get32(frame + 20);
    if (used < MESSAGE_HEADER_SIZE + control) continue;
    const unsigned char* xmsg = frame + skip;
    size_t control_held = held - skip - MESSAGE_HEADER_SIZE;
    charsets += names_charset(xmsg + MESSAGE_HEADER_SIZE,
                              control < control_held ? control : control_held);
    struct listed m = {number,
                       uid,
                       get16(xmsg + 164),
                       get16(xmsg + 166),
                       {xmsg + 4, xmsg + 40, xmsg + 76},
                       {strnlen((const char*)xmsg + 4, 35),
                        strnlen((const char*)xmsg + 40, 35),
                        strnlen((const char*)xmsg + 76, 71)},
                       used - MESSAGE_HEADER_SIZE - control};
    put_line(&m);
  }
  flush_out();
  if (charsets != 0)
    fprintf(stderr, "squish_list_ref: %lu messages name a charset; shown as stored\n",
            charsets);
  free(records);
  close(index);
  close(data);
  return 0;
}
