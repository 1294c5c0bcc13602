// In-process costs of the JAM store against the least file work they can
// be done with:
//  - one post (open the area, post, close) into areas of 10, 10,000 and
//    1,000,000 messages, against the same system calls made directly
//    (BM_JamPostFloor: open the four files, lock byte 0 of .jhr, read the
//    area header, learn the three lengths, append text and header, fsync
//    both, append the index record, rewrite the counters, fsync both,
//    unlock, close). Goal: within 1.2x, and flat in the area's size.
//  - every message of an area of 100,000 read in order through the modern
//    API's walk (header, control lines, text), against reading the three
//    files once sequentially in 64 KiB pieces. Goal: within 2x.
//  - the same walk as `quillet-area list` makes it (the number after the
//    last, then the message's headers), outside the lock (locked:0) and in
//    locked batches of 4096 messages (locked:1, served from the store's
//    read-ahead).
// The areas are written directly from the format's records (a million
// posts through the store would take minutes of fsyncs), in a directory
// under /tmp that is removed at the end; /dev/shm as TMPDIR gives the cost
// without the device's fsync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_message.h"
#include "jam/jam_format.h"
#include "jam/jam_subfields.h"
#include "msgbase/area.h"
#include "msgbase/coding.h"

namespace {

using namespace quillet;

constexpr uint32_t TEXT_BYTES = 1024;
constexpr uint32_t LIST_MESSAGES = 100000;

std::string& bench_dir() {
  static std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/quillet-jam-bench-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return std::string(made);
  }();
  return dir;
}

void write_all(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// An area of `count` messages as the store writes them, made once per size.
const std::string& area_of(uint32_t count) {
  static std::map<uint32_t, std::string> made;
  auto found = made.find(count);
  if (found != made.end()) return found->second;
  const std::string base = bench_dir() + "/area" + std::to_string(count);
  JamMessage message;
  std::string why;
  const MessageHeader header = bench_header("Benchmark");
  const std::string control = "\x01MSGID: 1:2/3 12345678\x01TZUTC: 0100";
  if (!jam_message_from_interface(header, control, bench_text(TEXT_BYTES),
                                  JamWriteContext{}, message, why)) {
    std::fprintf(stderr, "cannot map the message: %s\n", why.c_str());
    std::exit(1);
  }
  JamAreaHeader area;
  area.active_msgs = count;
  area.mod_counter = count;
  std::string jhr(JAM_AREA_HEADER_SIZE, '\0');
  encode_jam_area_header(area, reinterpret_cast<uint8_t*>(jhr.data()));
  std::string jdt, jdx;
  jdt.reserve(uint64_t{count} * message.text.size());
  for (uint32_t i = 0; i < count; ++i) {
    JamFixedHeader h = message.header;
    h.message_number = i + 1;
    h.txt_offset = static_cast<uint32_t>(jdt.size());
    h.txt_len = static_cast<uint32_t>(message.text.size());
    uint8_t index[JAM_INDEX_RECORD_SIZE];
    encode_jam_index_record({message.to_crc, static_cast<uint32_t>(jhr.size())},
                            index);
    jdx.append(reinterpret_cast<const char*>(index), sizeof index);
    jhr += *encode_jam_header_record(h, message.subfields);
    jdt += message.text;
  }
  write_all(base + ".jhr", jhr);
  write_all(base + ".jdt", jdt);
  write_all(base + ".jdx", jdx);
  write_all(base + ".jlr", "");
  return made[count] = base;
}

void BM_JamPost(benchmark::State& state) {
  const std::string& base = area_of(static_cast<uint32_t>(state.range(0)));
  const MessageHeader header = bench_header("Posted");
  const std::string text = bench_text(TEXT_BYTES);
  for (auto _ : state) {
    Result<Area> area = open_area(base);
    if (!area.ok() ||
        !area->post(header, text, {"MSGID: 1:2/3 12345679", "TZUTC: 0100"}).ok() ||
        !area->close().ok()) {
      state.SkipWithError("post failed");
      break;
    }
  }
}
BENCHMARK(BM_JamPost)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The floor: the file work of one post and nothing else, with the bytes of
// the record made beforehand.
void BM_JamPostFloor(benchmark::State& state) {
  const std::string& base = area_of(static_cast<uint32_t>(state.range(0)));
  const std::string text = bench_text(TEXT_BYTES);
  const std::string record(220, 'r');
  for (auto _ : state) {
    int fd[4];
    const char* suffix[4] = {".jhr", ".jdt", ".jdx", ".jlr"};
    for (int i = 0; i < 4; ++i) fd[i] = open((base + suffix[i]).c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    fcntl(fd[0], F_OFD_SETLKW, &lock);
    uint8_t header[JAM_AREA_HEADER_SIZE];
    if (pread(fd[0], header, sizeof header, 0) != sizeof header) {
      state.SkipWithError("read failed");
      break;
    }
    struct stat st[3];
    for (int i = 0; i < 3; ++i) fstat(fd[i], &st[i]);
    bool ok = pwrite(fd[1], text.data(), text.size(), st[1].st_size) ==
                  static_cast<ssize_t>(text.size()) &&
              pwrite(fd[0], record.data(), record.size(), st[0].st_size) ==
                  static_cast<ssize_t>(record.size()) &&
              fsync(fd[1]) == 0 && fsync(fd[0]) == 0;
    uint8_t index[8] = {};
    put_u32(index + 4, static_cast<uint32_t>(st[0].st_size));
    uint8_t counters[8];
    put_u32(counters, get_u32(header + 8) + 1);
    put_u32(counters + 4, get_u32(header + 12) + 1);
    ok = ok && pwrite(fd[2], index, sizeof index, st[2].st_size) == 8 &&
         pwrite(fd[0], counters, sizeof counters, 8) == 8 && fsync(fd[2]) == 0 &&
         fsync(fd[0]) == 0;
    lock.l_type = F_UNLCK;
    fcntl(fd[0], F_OFD_SETLK, &lock);
    for (int i = 0; i < 4; ++i) close(fd[i]);
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
  }
}
BENCHMARK(BM_JamPostFloor)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void whole_runs(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_JamListAll(benchmark::State& state) {
  const std::string& base = area_of(LIST_MESSAGES);
  for (auto _ : state) {
    Result<Area> area = open_area(base);
    uint64_t bytes = 0, messages = 0;
    MessageRange range = area->messages();
    for (const Message& m : range) {
      bytes += m.text().size();
      ++messages;
    }
    if (!range.error().ok() || messages != LIST_MESSAGES) {
      state.SkipWithError("walk failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_JamListAll)->Apply(whole_runs);

void BM_JamListHeaders(benchmark::State& state) {
  const std::string& base = area_of(LIST_MESSAGES);
  const bool locked = state.range(0) != 0;
  for (auto _ : state) {
    Result<Area> area = open_area(base);
    uint64_t bytes = 0, messages = 0;
    bool failed = !area.ok();
    uint32_t last = 0;
    for (bool more = !failed; more;) {
      std::optional<AreaLock> lock;
      if (locked) {
        Result<AreaLock> taken = area->lock();
        if (!taken.ok()) {
          failed = true;
          break;
        }
        lock.emplace(std::move(*taken));
      }
      more = false;
      for (int i = 0; i < 4096; ++i) {
        Result<uint32_t> next = area->next_number(last);
        if (!next.ok() || *next == 0) break;
        Result<Message> m = area->read(*next, Parts::HEADERS);
        if (!m.ok()) {
          failed = true;
          break;
        }
        bytes += m->text_length() + m->subject().size();
        ++messages;
        last = *next;
        more = true;
      }
      if (lock && !lock->unlock().ok()) failed = true;
      if (failed) break;
    }
    if (failed || messages != LIST_MESSAGES) {
      state.SkipWithError("walk failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_JamListHeaders)->ArgName("locked")->Arg(0)->Arg(1)->Apply(whole_runs);

void BM_JamCatFiles(benchmark::State& state) {
  const std::string& base = area_of(LIST_MESSAGES);
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    uint64_t bytes = 0;
    for (const char* suffix : {".jdx", ".jhr", ".jdt"}) {
      const int fd = open((base + suffix).c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t got;
      while ((got = read(fd, buffer.data(), buffer.size())) > 0) bytes += got;
      close(fd);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_JamCatFiles)->Apply(whole_runs);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(bench_dir());
  return 0;
}
