/* The least file work one post into a Squish area can do, as a yardstick for
 * the whole-process cost of `quillet -$`: read the contents file, open both
 * files, lock byte 0 of the data file, read the 256-byte base header, write
 * the frame (28-byte frame header, 238-byte message header, control
 * information, text) at data_end, point the old tail frame at it, write the
 * 12-byte index record and the base header, make both files durable,
 * unlock, close.
 *
 *   squish_post_ref [-o] AREA_PATH CONTENTS_FILE [SERIAL_FILE]
 *
 * AREA_PATH is without extension. Two options bring the floor to the work a
 * post that must survive a crash and keep its MSGIDs unique cannot skip:
 *  -o            the order a crash needs: the index record made durable
 *                before the base header that counts it is written, then
 *                the data file made durable (without it: every write, then
 *                both syncs, which a crash between them can leave with a
 *                header counting a record the index lost);
 *  SERIAL_FILE   the MSGID serial's file work: open the file, lock byte 0,
 *                read the records at offset 0, write one 34-byte record in
 *                place, make it durable, unlock, close.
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
  BASE_SIZE = 256,
  FRAME_HEADER_SIZE = 28,
  MESSAGE_HEADER_SIZE = 238,
  INDEX_RECORD_SIZE = 12
};

static int fail(const char* what, const char* name) {
  fprintf(stderr, "squish_post_ref: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

static uint32_t get32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
         (uint32_t)p[3] << 24;
}

static void put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

static uint32_t name_hash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = (const unsigned char*)name; *p; ++p) {
    uint32_t v = *p == 0xFF ? 0xFFFFFFFFu
                 : (*p >= 'A' && *p <= 'Z') ? (uint32_t)(*p - 'A' + 'a')
                                            : *p;
    h = (h << 4) + v;
    uint32_t g = h & 0xF0000000u;
    if (g) h |= g >> 24;
  }
  return h & 0x7FFFFFFFu;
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

/* The serial's file work; the serial itself is only counted on. */
static int next_serial(const char* name) {
  int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot open", name);
  if (byte_zero_lock(fd, F_WRLCK) != 0) return fail("cannot lock", name);
  char records[4130];
  memset(records, 0, sizeof records);
  if (pread(fd, records, sizeof records, 0) < 0) return fail("cannot read", name);
  unsigned long serial = strtoul(records, NULL, 16) + 1;
  char record[35];
  snprintf(record, sizeof record, "%016lx %016lx\n", serial, serial);
  if (pwrite(fd, record, 34, 0) != 34) return fail("cannot write", name);
  if (fdatasync(fd) != 0) return fail("cannot commit", name);
  byte_zero_lock(fd, F_UNLCK);
  close(fd);
  return 0;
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

int main(int argc, char** argv) {
  int ordered = argc > 1 && strcmp(argv[1], "-o") == 0;
  if (ordered) {
    --argc;
    ++argv;
  }
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: squish_post_ref [-o] AREA_PATH CONTENTS_FILE [SERIAL_FILE]\n");
    return 2;
  }
  size_t contents_size = 0;
  char* contents = read_contents(argv[2], &contents_size);
  if (!contents) return fail("cannot read", argv[2]);
  if (argc == 4 && next_serial(argv[3]) != 0) return 1;

  char data_name[4096], index_name[4096];
  snprintf(data_name, sizeof data_name, "%s.sqd", argv[1]);
  snprintf(index_name, sizeof index_name, "%s.sqi", argv[1]);
  int data = open(data_name, O_RDWR | O_CLOEXEC);
  if (data < 0) return fail("cannot open", data_name);
  int index = open(index_name, O_RDWR | O_CLOEXEC);
  if (index < 0) return fail("cannot open", index_name);
  if (byte_zero_lock(data, F_WRLCK) != 0) return fail("cannot lock", data_name);

  unsigned char base[BASE_SIZE];
  if (pread(data, base, BASE_SIZE, 0) != BASE_SIZE)
    return fail("short base header in", data_name);
  uint32_t count = get32(base + 4);
  uint32_t next_uid = get32(base + 20);
  uint32_t head = get32(base + 104);
  uint32_t tail = get32(base + 108);
  uint32_t data_end = get32(base + 120);

  static const char control[] = "\001MSGID: 0:0/0.0 00000000";
  static const char trailer[] = "\r--- Quillet v2.3\r * Origin: Unknown (0:0/0.0)\r";
  size_t control_size = sizeof control - 1;
  size_t text_size = contents_size + sizeof trailer - 1;
  uint32_t capacity = (uint32_t)(MESSAGE_HEADER_SIZE + control_size + text_size);
  size_t frame_size = FRAME_HEADER_SIZE + capacity;
  unsigned char* frame = calloc(1, frame_size);
  if (!frame) return fail("no memory for", "the frame");
  put32(frame, 0xAFAE4453u);
  put32(frame + 8, tail);
  put32(frame + 12, capacity);
  put32(frame + 16, capacity);
  put32(frame + 20, (uint32_t)control_size);
  unsigned char* header = frame + FRAME_HEADER_SIZE;
  put32(header, 0x100);
  strcpy((char*)header + 4, "Quillet v2.3");
  strcpy((char*)header + 40, "ALL");
  strcpy((char*)header + 76, "MESSAGE CREATED BY  Quillet v2.3");
  strcpy((char*)header + 218, "01 Jan 26  00:00:00");
  unsigned char* p = header + MESSAGE_HEADER_SIZE;
  memcpy(p, control, control_size);
  p += control_size;
  memcpy(p, contents, contents_size);
  memcpy(p + contents_size, trailer, sizeof trailer - 1);
  if (pwrite(data, frame, frame_size, data_end) != (ssize_t)frame_size)
    return fail("cannot write the frame to", data_name);

  if (tail != 0) {
    unsigned char link[4];
    put32(link, data_end);
    if (pwrite(data, link, 4, tail + 4) != 4)
      return fail("cannot link the tail in", data_name);
  }

  unsigned char record[INDEX_RECORD_SIZE];
  put32(record, data_end);
  put32(record + 4, next_uid);
  put32(record + 8, name_hash("ALL"));
  if (pwrite(index, record, INDEX_RECORD_SIZE, (off_t)count * INDEX_RECORD_SIZE) !=
      INDEX_RECORD_SIZE)
    return fail("cannot write the index record to", index_name);
  if (ordered && fsync(index) != 0) return fail("cannot commit", index_name);

  put32(base + 4, count + 1);
  put32(base + 8, count + 1);
  put32(base + 20, next_uid + 1);
  if (head == 0) put32(base + 104, data_end);
  put32(base + 108, data_end);
  put32(base + 120, data_end + (uint32_t)frame_size);
  if (pwrite(data, base, BASE_SIZE, 0) != BASE_SIZE)
    return fail("cannot write the base header to", data_name);
  if (fsync(data) != 0) return fail("cannot commit", data_name);
  if (!ordered && fsync(index) != 0) return fail("cannot commit", index_name);
  byte_zero_lock(data, F_UNLCK);
  close(index);
  close(data);
  printf("%s => %u\n", argv[1], count + 1);
  free(frame);
  free(contents);
  return 0;
}
