/* What the Squish store's per-message system calls cost, without the store:
 * 100,000 frames of 1,313 bytes (the frame of a 1 KiB message in
 * squish_bench) written and read with the call patterns the store uses and
 * with the patterns a change could bring it down to. It tells how far a
 * given change can take squish_bench towards its sequential baselines.
 *
 *   io_pattern_model FILE      (FILE is created, used and removed)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { MESSAGES = 100000, FRAME = 1313, WINDOW = 65536 };

static char bytes[WINDOW];

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* One message the way write_message under lock_area first did it:
 * message header, control information and text in three writes, the frame
 * header, and the old tail's next link read and written back, with the
 * positionings and the two size checks (fstat) on the way. */
static void write_as_store(int fd, off_t end, int first) {
  struct stat st;
  lseek(fd, end + 28, SEEK_SET);
  if (write(fd, bytes, 238) < 0 || write(fd, bytes, 23) < 0 ||
      write(fd, bytes, 1024) < 0)
    exit(1);
  fstat(fd, &st);
  lseek(fd, end, SEEK_SET);
  if (write(fd, bytes, 28) < 0) exit(1);
  if (!first) {
    fstat(fd, &st);
    lseek(fd, end - FRAME, SEEK_SET);
    if (read(fd, bytes, 28) < 0) exit(1);
    lseek(fd, end - FRAME, SEEK_SET);
    if (write(fd, bytes, 28) < 0) exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: io_pattern_model FILE\n");
    return 2;
  }
  const char* name = argv[1];
  static const char* writes[] = {
      "first store: 5 write, 4 lseek, 2 fstat, 1 read",
      "store at 33ec69f: lseek+write frame, lseek+write tail header",
      "one pwrite per frame + 4-byte pwrite of the tail link",
      "one write per frame (BM_SequentialWrite/0)",
      "frames gathered in a 64 KiB buffer"};
  for (int mode = 0; mode < 5; ++mode) {
    unlink(name);
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    static char buffer[WINDOW];
    size_t used = 0;
    off_t end = 256;
    double start = now_ms();
    if (pwrite(fd, bytes, 256, 0) != 256) return 1;
    lseek(fd, 256, SEEK_SET);
    for (int i = 0; i < MESSAGES; ++i, end += FRAME) {
      switch (mode) {
        case 0:
          write_as_store(fd, end, i == 0);
          break;
        case 1:
          lseek(fd, end, SEEK_SET);
          if (write(fd, bytes, FRAME) != FRAME) return 1;
          if (i != 0) {
            lseek(fd, end - FRAME, SEEK_SET);
            if (write(fd, bytes, 28) != 28) return 1;
          }
          break;
        case 2:
          if (pwrite(fd, bytes, FRAME, end) != FRAME) return 1;
          if (i != 0 && pwrite(fd, bytes, 4, end - FRAME + 4) != 4) return 1;
          break;
        case 3:
          if (write(fd, bytes, FRAME) != FRAME) return 1;
          break;
        default:
          if (used + FRAME > sizeof buffer) {
            if (write(fd, buffer, used) != (ssize_t)used) return 1;
            used = 0;
          }
          memcpy(buffer + used, bytes, FRAME);
          used += FRAME;
      }
    }
    if (used != 0 && write(fd, buffer, used) != (ssize_t)used) return 1;
    fdatasync(fd);
    close(fd);
    printf("write  %-58s %8.1f ms\n", writes[mode], now_ms() - start);
  }
  static const char* reads[] = {
      "first store: fstat, lseek+read header, lseek+read body",
      "pread of the frame header + pread of the body",
      "one pread per frame (BM_SequentialRead/0; store at 33ec69f)",
      "64 KiB reads (BM_SequentialRead/65536)"};
  for (int mode = 0; mode < 4; ++mode) {
    int fd = open(name, O_RDONLY);
    if (fd < 0) return 1;
    double start = now_ms();
    off_t at = 256;
    if (mode == 3) {
      while (read(fd, bytes, WINDOW) > 0) {
      }
    } else {
      for (int i = 0; i < MESSAGES; ++i, at += FRAME) {
        struct stat st;
        switch (mode) {
          case 0:
            fstat(fd, &st);
            lseek(fd, at, SEEK_SET);
            if (read(fd, bytes, 28) < 0) return 1;
            lseek(fd, at + 28, SEEK_SET);
            if (read(fd, bytes, FRAME - 28) < 0) return 1;
            break;
          case 1:
            if (pread(fd, bytes, 28, at) < 0 ||
                pread(fd, bytes, FRAME - 28, at + 28) < 0)
              return 1;
            break;
          default:
            if (pread(fd, bytes, FRAME, at) < 0) return 1;
        }
      }
    }
    close(fd);
    printf("read   %-58s %8.1f ms\n", reads[mode], now_ms() - start);
  }
  unlink(name);
  return 0;
}
