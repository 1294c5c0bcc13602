// A fixed scratch directory per fuzzing process, emptied before every input.
// It lives in /dev/shm where that exists, because the stores commit what
// they write and a memory file system makes that cheap.
#ifndef QUILLET_FUZZ_FUZZ_TEMP_DIR_H_
#define QUILLET_FUZZ_FUZZ_TEMP_DIR_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillet_fuzz {

// Removes every entry of dir (files only; the targets make no subdirectories).
inline void empty_directory(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unlink((dir + "/" + name).c_str());
  }
  closedir(d);
}

inline std::string& scratch_path() {
  static std::string path;
  return path;
}

// Removes the scratch directory when the fuzzer exits normally.
inline void remove_scratch_directory() {
  if (scratch_path().empty()) return;
  empty_directory(scratch_path());
  rmdir(scratch_path().c_str());
}

// The process's scratch directory, created on first use, empty on return.
inline const std::string& scratch_directory(const char* tag) {
  static const std::string dir = [tag] {
    struct stat st;
    std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)
                           ? "/dev/shm"
                           : (std::getenv("TMPDIR") ? std::getenv("TMPDIR")
                                                    : "/tmp");
    std::string path = base + "/quillet-fuzz-" + tag + "-" +
                       std::to_string(static_cast<long>(getpid()));
    mkdir(path.c_str(), 0700);
    scratch_path() = path;
    std::atexit(remove_scratch_directory);
    return path;
  }();
  empty_directory(dir);
  return dir;
}

// Writes size bytes of data as the file path; false on failure.
inline bool write_whole_file(const std::string& path, const void* data,
                             size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) {
      close(fd);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

}  // namespace quillet_fuzz

#endif  // QUILLET_FUZZ_FUZZ_TEMP_DIR_H_
