/* The least file work one post into a JAM area can do, as a yardstick for
 * the whole-process cost of `quillet --jam`: read the contents file, open
 * the four files, lock byte 0 of .jhr, read the 1024-byte area header,
 * learn the ends of .jdt, .jhr and .jdx, append the text to .jdt and the
 * header record (76 bytes and the subfields a post carries) to .jhr, make
 * both durable, append the index record to .jdx, rewrite ModCounter and
 * ActiveMsgs, make .jdx and .jhr durable, unlock, close. The syncs are
 * fdatasync, as the store's are.
 *
 *   jam_post_ref AREA_PATH CONTENTS_FILE [SERIAL_FILE]
 *
 * AREA_PATH is without extension. With SERIAL_FILE the post also takes a
 * MSGID serial as the composer does, before it opens the area: open the
 * file, lock its byte 0, read both records, write one, fdatasync, unlock,
 * close. The file is this program's own (it writes a record of its own
 * making into it), never the composer's.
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

enum {
  AREA_HEADER_SIZE = 1024,
  FIXED_HEADER_SIZE = 76,
  INDEX_RECORD_SIZE = 8,
  SERIAL_RECORD_SIZE = 34,
  SERIAL_READ_SIZE = 4096 + SERIAL_RECORD_SIZE
};

static int fail(const char* what, const char* name) {
  fprintf(stderr, "jam_post_ref: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

static uint32_t get32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
         (uint32_t)p[3] << 24;
}

static void put16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

static void put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

/* The format's CRC-32: seed all ones, no final complement, over the
 * lower-case bytes. */
static uint32_t jam_crc(const char* text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    unsigned char c = (*p >= 'A' && *p <= 'Z') ? (unsigned char)(*p + 32) : *p;
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : (crc >> 1);
    }
  }
  return crc;
}

static int byte_zero_lock(int fd, short type) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLKW, &lock);
}

static char* read_contents(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return NULL;
  }
  char* text = malloc((size_t)st.st_size + 1);
  ssize_t got = text ? read(fd, text, (size_t)st.st_size) : -1;
  close(fd);
  if (got != st.st_size) {
    free(text);
    return NULL;
  }
  *size = (size_t)got;
  return text;
}

/* The serial as the composer takes it: both records read, the next one
 * written and made durable under the file's lock. */
static int take_serial(const char* name) {
  int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot open", name);
  if (byte_zero_lock(fd, F_WRLCK) != 0) return fail("cannot lock", name);
  char records[SERIAL_READ_SIZE];
  ssize_t got = pread(fd, records, sizeof records, 0);
  if (got < 0) return fail("cannot read", name);
  unsigned long long last = 0;
  if (got >= SERIAL_RECORD_SIZE) last = strtoull(records, NULL, 16);
  char record[SERIAL_RECORD_SIZE + 1];
  snprintf(record, sizeof record, "%016llx %016llx\n", last + 1, ~(last + 1));
  if (pwrite(fd, record, SERIAL_RECORD_SIZE, 0) != SERIAL_RECORD_SIZE)
    return fail("cannot write", name);
  if (fdatasync(fd) != 0) return fail("cannot commit", name);
  byte_zero_lock(fd, F_UNLCK);
  close(fd);
  return 0;
}

/* One subfield: LoID, HiID 0, DatLen, the bytes. */
static unsigned char* put_subfield(unsigned char* p, uint16_t id, const char* data) {
  size_t length = strlen(data);
  put16(p, id);
  put16(p + 2, 0);
  put32(p + 4, (uint32_t)length);
  memcpy(p + 8, data, length);
  return p + 8 + length;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: jam_post_ref AREA_PATH CONTENTS_FILE [SERIAL_FILE]\n");
    return 2;
  }
  size_t contents_size = 0;
  char* contents = read_contents(argv[2], &contents_size);
  if (!contents) return fail("cannot read", argv[2]);
  if (argc == 4 && take_serial(argv[3]) != 0) return 1;

  static const char* const suffix[4] = {".jhr", ".jdt", ".jdx", ".jlr"};
  char name[4][4096];
  int fd[4];
  for (int i = 0; i < 4; ++i) {
    snprintf(name[i], sizeof name[i], "%s%s", argv[1], suffix[i]);
    fd[i] = open(name[i], O_RDWR | O_CLOEXEC);
    if (fd[i] < 0) return fail("cannot open", name[i]);
  }
  const int jhr = fd[0], jdt = fd[1], jdx = fd[2];
  if (byte_zero_lock(jhr, F_WRLCK) != 0) return fail("cannot lock", name[0]);

  unsigned char area[AREA_HEADER_SIZE];
  if (pread(jhr, area, AREA_HEADER_SIZE, 0) != AREA_HEADER_SIZE)
    return fail("short area header in", name[0]);
  const uint32_t mod_counter = get32(area + 8);
  const uint32_t active = get32(area + 12);
  const uint32_t base = get32(area + 20);
  struct stat st;
  if (fstat(jdt, &st) != 0) return fail("cannot stat", name[1]);
  const uint32_t jdt_end = (uint32_t)st.st_size;
  if (fstat(jhr, &st) != 0) return fail("cannot stat", name[0]);
  const uint32_t jhr_end = (uint32_t)st.st_size;
  if (fstat(jdx, &st) != 0) return fail("cannot stat", name[2]);
  const uint32_t records = (uint32_t)(st.st_size / INDEX_RECORD_SIZE);
  const uint32_t number = base + records;

  /* The text: the contents with CR line ends, the tear and origin lines. */
  static const char trailer[] = "\r--- Quillet v2.3\r * Origin: Unknown (0:0/0.0)\r";
  const size_t text_size = contents_size + sizeof trailer - 1;
  char* text = malloc(text_size);
  if (!text) return fail("no memory for", "the text");
  for (size_t i = 0; i < contents_size; ++i) {
    text[i] = contents[i] == '\n' ? '\r' : contents[i];
  }
  memcpy(text + contents_size, trailer, sizeof trailer - 1);

  /* The header record: the subfields of a post, then the fixed part. */
  static const char msgid[] = "0:0/0.0 00000000";
  unsigned char record[1024];
  unsigned char* p = record + FIXED_HEADER_SIZE;
  p = put_subfield(p, 0, "0:0/0");                            /* OADDRESS */
  p = put_subfield(p, 2, "Quillet v2.3");                     /* SENDERNAME */
  p = put_subfield(p, 3, "ALL");                              /* RECEIVERNAME */
  p = put_subfield(p, 6, "MESSAGE CREATED BY  Quillet v2.3"); /* SUBJECT */
  p = put_subfield(p, 4, msgid);                              /* MSGID */
  p = put_subfield(p, 2004, "0000");                          /* TZUTCINFO */
  const size_t record_size = (size_t)(p - record);
  memset(record, 0, FIXED_HEADER_SIZE);
  put32(record, 0x004D414Au);
  put16(record + 4, 1);
  put32(record + 8, (uint32_t)(record_size - FIXED_HEADER_SIZE));
  put32(record + 16, jam_crc(msgid));
  put32(record + 20, 0xFFFFFFFFu);
  put32(record + 48, number);
  put32(record + 52, 0x01000001u); /* MSG_LOCAL | MSG_TYPEECHO */
  put32(record + 60, jdt_end);
  put32(record + 64, (uint32_t)text_size);
  put32(record + 68, 0xFFFFFFFFu);

  if (pwrite(jdt, text, text_size, jdt_end) != (ssize_t)text_size)
    return fail("cannot write the text to", name[1]);
  if (pwrite(jhr, record, record_size, jhr_end) != (ssize_t)record_size)
    return fail("cannot write the header to", name[0]);
  if (fdatasync(jdt) != 0) return fail("cannot commit", name[1]);
  if (fdatasync(jhr) != 0) return fail("cannot commit", name[0]);

  unsigned char index[INDEX_RECORD_SIZE];
  put32(index, jam_crc("ALL"));
  put32(index + 4, jhr_end);
  if (pwrite(jdx, index, INDEX_RECORD_SIZE, (off_t)records * INDEX_RECORD_SIZE) !=
      INDEX_RECORD_SIZE)
    return fail("cannot write the index record to", name[2]);
  unsigned char counters[8];
  put32(counters, mod_counter + 1);
  put32(counters + 4, active + 1);
  if (pwrite(jhr, counters, sizeof counters, 8) != (ssize_t)sizeof counters)
    return fail("cannot write the area header to", name[0]);
  if (fdatasync(jdx) != 0) return fail("cannot commit", name[2]);
  if (fdatasync(jhr) != 0) return fail("cannot commit", name[0]);
  byte_zero_lock(jhr, F_UNLCK);
  for (int i = 0; i < 4; ++i) close(fd[i]);
  printf("%s => %u\n", argv[1], number);
  free(text);
  free(contents);
  return 0;
}
