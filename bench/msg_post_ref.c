/* The least file work one post into a *.MSG area can do, as a yardstick for
 * the whole-process cost of `quillet`: read the contents file, list the
 * directory (stat-ing every *.msg entry for its size, since files under 190
 * bytes are not messages), create the next-numbered file exclusively, write
 * a 190-byte header and the body in one write, make file and directory
 * durable, close.
 *
 * Built with NAMES_ONLY (as msg_post_names_ref) it lists the names alone and
 * stats nothing: the floor of a post that learns sizes only where they
 * matter. (It takes the highest name for the highest message; the areas it
 * is timed on hold no file too short to be one.)
 *
 *   msg_post_ref AREA_DIR CONTENTS_FILE
 *   msg_post_names_ref AREA_DIR CONTENTS_FILE
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { FILE_HEADER_SIZE = 190 };

#ifdef NAMES_ONLY
static const char program[] = "msg_post_names_ref";
#else
static const char program[] = "msg_post_ref";
#endif

static int fail(const char* what, const char* name) {
  fprintf(stderr, "%s: %s %s: %s\n", program, what, name, strerror(errno));
  return 1;
}

/* The message number of a directory entry, 0 when it is not one. */
static unsigned message_number(const char* name) {
  size_t length = strlen(name);
  if (length < 5 || strcasecmp(name + length - 4, ".msg") != 0) return 0;
  unsigned number = 0;
  for (const char* p = name; isdigit((unsigned char)*p); ++p)
    number = number * 10 + (unsigned)(*p - '0');
  return number & 0xFFFFu;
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
  if (argc != 3) {
    fprintf(stderr, "usage: %s AREA_DIR CONTENTS_FILE\n", program);
    return 2;
  }
  const char* area = argv[1];
  size_t contents_size = 0;
  char* contents = read_contents(argv[2], &contents_size);
  if (!contents) return fail("cannot read", argv[2]);

  DIR* dir = opendir(area);
  if (!dir) return fail("cannot list", area);
  int dir_fd = dirfd(dir);
  unsigned highest = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    unsigned number = message_number(entry->d_name);
    if (number == 0) continue;
#ifndef NAMES_ONLY
    struct stat st;
    if (fstatat(dir_fd, entry->d_name, &st, 0) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size < FILE_HEADER_SIZE) continue;
#endif
    if (number > highest) highest = number;
  }

  /* Header, the address and control lines, the text, tear and origin lines:
   * the same bytes a composed message carries. */
  static const char control[] = "\001MSGID: 0:0/0.0 00000000\r";
  static const char trailer[] = "\r--- Quillet v2.3\r * Origin: Unknown (0:0/0.0)\r";
  size_t total = FILE_HEADER_SIZE + sizeof control - 1 + contents_size +
                 sizeof trailer - 1;
  char* image = calloc(1, total);
  if (!image) return fail("no memory for", "the message");
  strcpy(image, "Quillet v2.3");
  strcpy(image + 36, "ALL");
  strcpy(image + 72, "MESSAGE CREATED BY  Quillet v2.3");
  strcpy(image + 144, "01 Jan 26  00:00:00");
  char* p = image + FILE_HEADER_SIZE;
  memcpy(p, control, sizeof control - 1);
  p += sizeof control - 1;
  memcpy(p, contents, contents_size);
  p += contents_size;
  memcpy(p, trailer, sizeof trailer - 1);

  unsigned number = highest;
  int fd = -1;
  char name[64];
  do {
    ++number;
    snprintf(name, sizeof name, "%u.msg", number);
    fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EEXIST && number < 65535);
  if (fd < 0) return fail("cannot create", name);
  if (write(fd, image, total) != (ssize_t)total) return fail("cannot write", name);
  if (fsync(fd) != 0) return fail("cannot commit", name);
  if (close(fd) != 0) return fail("cannot close", name);
  if (fsync(dir_fd) != 0) return fail("cannot commit", area);
  closedir(dir);
  printf("%s => %u\n", area, number);
  free(image);
  free(contents);
  return 0;
}
