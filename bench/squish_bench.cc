// In-process costs of the Squish store against the plain file work they are
// measured by:
//  - 100,000 messages of 1 KiB written under lock_area, against writing the
//    same number of bytes to a file sequentially (goal: within 2x);
//  - every message of that area read in order with NUMBER_NEXT (header,
//    control information, text), outside lock_area (locked:0) and inside
//    it (locked:1, where the store reads ahead), against reading the data
//    file once sequentially (goal: within 2x), and against that read with
//    every byte copied once more into a caller's buffer (the least a walk
//    that hands the bytes over can cost);
//  - uid_to_number on that area outside lock_area and inside it, and, with
//    SQUISH_BENCH_LARGE_AREA naming an area of your own (bench_make_area
//    squish PATH 1000000 200), outside lock_area on that one.
// All files live in one directory under /tmp that is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_message.h"
#include "msgbase/file_services.h"
#include "msgbase/msgbase.h"

namespace {

using namespace quillet;

constexpr uint32_t MESSAGES = 100000;
constexpr uint32_t TEXT_BYTES = 1024;

std::string& bench_dir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/quillet-squish-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return std::string(made);
  }();
  return dir;
}

// The whole-area benchmarks run their loop body once per repetition (one
// pass over every message), three times, timed by the clock on the wall.
void whole_runs(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

void open_api() {
  static bool opened = false;
  if (!opened) {
    ApiSettings settings;
    settings.default_zone = 1;
    api_open(settings);
    opened = true;
  }
}

void remove_area(const std::string& path) {
  std::remove((path + ".sqd").c_str());
  std::remove((path + ".sqi").c_str());
}

// Writes MESSAGES messages into a new area under one lock_area; false on any
// failure (the reason is left in api_error).
bool write_area(const std::string& path) {
  open_api();
  AreaHandle* area = area_open(path.c_str(), AREA_CREATE, AREA_SQUISH);
  if (area == nullptr) return false;
  const AreaOperations& ops = *area->operations;
  const MessageHeader header = bench_header("One KiB message");
  const std::string text = bench_text(TEXT_BYTES);
  char control[32];
  bool ok = ops.lock_area(area) == 0;
  for (uint32_t i = 0; ok && i < MESSAGES; ++i) {
    std::snprintf(control, sizeof control, "\x01MSGID: 1:2/3 %08x", i);
    const uint32_t control_length = static_cast<uint32_t>(std::strlen(control));
    MessageHandle* message = ops.open_message(area, OPEN_CREATE, 0);
    ok = message != nullptr &&
         ops.write_message(message, 0, &header, text.data(), TEXT_BYTES,
                           TEXT_BYTES, control_length, control) == 0;
    if (message != nullptr) ops.close_message(message);
  }
  if (area->locked) ops.unlock_area(area);
  if (ops.close_area(area) != 0) ok = false;
  return ok;
}

// The area that the read and lookup benchmarks work on, written once.
const std::string& read_area() {
  static std::string path;
  if (path.empty()) {
    std::string candidate = bench_dir() + "/read";
    if (!write_area(candidate)) {
      std::fprintf(stderr, "cannot write the benchmark area: %s\n",
                   api_error_text(api_error));
      std::exit(1);
    }
    path = candidate;
  }
  return path;
}

int64_t size_of(const std::string& name) {
  FileHandle file = file_open(name, FILE_READ);
  if (file == NO_FILE) return -1;
  int64_t size = file_size(file);
  file_close(file);
  return size;
}

// Bytes one message adds to the data file (frame header, message header,
// control information, text).
int64_t frame_bytes() {
  const std::string& path = read_area();
  return (size_of(path + ".sqd") - 256) / MESSAGES;
}

void BM_SquishWriteLocked(benchmark::State& state) {
  const std::string path = bench_dir() + "/write";
  for (auto _ : state) {
    state.PauseTiming();
    remove_area(path);
    state.ResumeTiming();
    if (!write_area(path)) {
      state.SkipWithError(api_error_text(api_error));
      break;
    }
  }
  const int64_t bytes = size_of(path + ".sqd") + size_of(path + ".sqi");
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["file_bytes"] = static_cast<double>(bytes);
  remove_area(path);
}
BENCHMARK(BM_SquishWriteLocked)
    ->Apply(whole_runs);

// Writes the bytes of both files of the written area in one file, in
// state.range(0)-byte writes (0: one message's frame at a time), then
// commits it as the store does at the end. With start_writeback, the
// device is asked to begin writing each piece once it is written, as the
// store's write-behind does with each part it writes out.
void sequential_write(benchmark::State& state, bool start_writeback) {
  const std::string& area = read_area();
  const int64_t total = size_of(area + ".sqd") + size_of(area + ".sqi");
  const size_t chunk = state.range(0) != 0 ? static_cast<size_t>(state.range(0))
                                           : static_cast<size_t>(frame_bytes());
  std::vector<char> buffer(chunk, 'x');
  const std::string name = bench_dir() + "/sequential.dat";
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(name.c_str());
    state.ResumeTiming();
    FileHandle file =
        file_open(name, FILE_READ_WRITE | FILE_CREATE | FILE_TRUNCATE);
    if (file == NO_FILE) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (int64_t done = 0; done < total;) {
      const size_t n = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(chunk), total - done));
      if (far_write(file, buffer.data(), n) != static_cast<int64_t>(n)) {
        state.SkipWithError("short write");
        break;
      }
#if defined(__linux__)
      if (start_writeback) {
        // A handle of file_open is its descriptor.
        sync_file_range(file, done, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
      }
#else
      (void)start_writeback;
#endif
      done += static_cast<int64_t>(n);
    }
    file_commit(file);
    file_close(file);
  }
  state.SetBytesProcessed(state.iterations() * total);
  state.counters["chunk"] = static_cast<double>(chunk);
  std::remove(name.c_str());
}

void BM_SequentialWrite(benchmark::State& state) {
  sequential_write(state, false);
}
BENCHMARK(BM_SequentialWrite)
    ->Arg(0)
    ->Arg(65536)
    ->Apply(whole_runs);

// The same floor with the device's writing begun after every piece: the
// overlap of writing and putting together that the store's write-behind
// has, without the store.
void BM_SequentialWriteStarted(benchmark::State& state) {
  sequential_write(state, true);
}
BENCHMARK(BM_SequentialWriteStarted)
    ->Arg(65536)
    ->Apply(whole_runs);

void BM_SquishReadAllNext(benchmark::State& state) {
  const std::string& path = read_area();
  open_api();
  std::vector<char> text(TEXT_BYTES + 1);
  std::vector<char> control(256);
  uint64_t bytes = 0;
  for (auto _ : state) {
    AreaHandle* area = area_open(path.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
    if (area == nullptr) {
      state.SkipWithError(api_error_text(api_error));
      break;
    }
    const AreaOperations& ops = *area->operations;
    if (state.range(0) != 0 && ops.lock_area(area) != 0) {
      state.SkipWithError("lock_area failed");
      ops.close_area(area);
      break;
    }
    uint32_t seen = 0;
    MessageHeader header;
    while (MessageHandle* message =
               ops.open_message(area, OPEN_READ, NUMBER_NEXT)) {
      const uint32_t text_length = ops.get_text_length(message);
      const uint32_t control_length = ops.get_control_length(message);
      if (text_length > text.size()) text.resize(text_length);
      if (control_length > control.size()) control.resize(control_length);
      const uint32_t got =
          ops.read_message(message, &header, 0, text_length, text.data(),
                           control_length, control.data());
      if (got != text_length) {
        state.SkipWithError("short read of a message text");
        break;
      }
      benchmark::DoNotOptimize(text.data());
      bytes += MESSAGE_HEADER_SIZE + control_length + got;
      ops.close_message(message);
      ++seen;
    }
    if (state.range(0) != 0) ops.unlock_area(area);
    ops.close_area(area);
    if (seen != MESSAGES) {
      state.SkipWithError("did not read every message");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SquishReadAllNext)
    ->ArgName("locked")
    ->Arg(0)
    ->Arg(1)
    ->Apply(whole_runs);

// Reads the data file once from start to end in `chunk`-byte reads; with
// `copied`, every byte read is copied once more, a message's frame at a
// time, into a buffer of the caller's.
void sequential_read(benchmark::State& state, size_t chunk, bool copied) {
  const std::string name = read_area() + ".sqd";
  const size_t frame = static_cast<size_t>(frame_bytes());
  std::vector<char> buffer(chunk);
  std::vector<char> message(frame);
  int64_t bytes = 0;
  for (auto _ : state) {
    FileHandle file = file_open(name, FILE_READ);
    if (file == NO_FILE) {
      state.SkipWithError("cannot open the data file");
      break;
    }
    int64_t got;
    while ((got = far_read(file, buffer.data(), chunk)) > 0) {
      benchmark::DoNotOptimize(buffer.data());
      for (int64_t at = 0; copied && at < got; at += static_cast<int64_t>(frame)) {
        const size_t n = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(frame), got - at));
        std::memcpy(message.data(), buffer.data() + at, n);
        benchmark::DoNotOptimize(message.data());
        benchmark::ClobberMemory();
      }
      bytes += got;
    }
    file_close(file);
  }
  state.SetBytesProcessed(bytes);
  state.counters["chunk"] = static_cast<double>(chunk);
}

// state.range(0)-byte reads (0: one message's frame at a time).
void BM_SequentialRead(benchmark::State& state) {
  sequential_read(state,
                  state.range(0) != 0 ? static_cast<size_t>(state.range(0))
                                      : static_cast<size_t>(frame_bytes()),
                  false);
}
BENCHMARK(BM_SequentialRead)
    ->Arg(0)
    ->Arg(65536)
    ->Apply(whole_runs);

// BM_SequentialRead/65536 with what any reader that hands the messages over
// does beside it: every byte read is copied once more into a buffer of the
// caller's. The least a walk that gives the caller each message's bytes can
// cost, beside the read alone.
void BM_SequentialReadCopied(benchmark::State& state) {
  sequential_read(state, 65536, true);
}
BENCHMARK(BM_SequentialReadCopied)->Apply(whole_runs);

// uid_to_number (exact match) of the first, middle and last message's UID;
// range(1) 1 runs it inside lock_area.
void BM_UidToNumber(benchmark::State& state) {
  const std::string& path = read_area();
  open_api();
  AreaHandle* area = area_open(path.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  if (area == nullptr) {
    state.SkipWithError(api_error_text(api_error));
    return;
  }
  const AreaOperations& ops = *area->operations;
  const uint32_t number = static_cast<uint32_t>(state.range(0));
  const bool locked = state.range(1) != 0;
  if (locked && ops.lock_area(area) != 0) {
    state.SkipWithError("lock_area failed");
    ops.close_area(area);
    return;
  }
  const uint32_t uid = ops.number_to_uid(area, number);
  for (auto _ : state) {
    const uint32_t found = ops.uid_to_number(area, uid, UID_EXACT);
    if (found != number) {
      state.SkipWithError("uid_to_number gave the wrong message");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  if (locked) ops.unlock_area(area);
  ops.close_area(area);
}
BENCHMARK(BM_UidToNumber)
    ->ArgNames({"number", "locked"})
    ->ArgsProduct({{1, MESSAGES / 2, MESSAGES}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// uid_to_number outside lock_area on the area SQUISH_BENCH_LARGE_AREA names,
// of the UIDs of its first, middle and last message (range(0): 0, 1, 2).
void BM_UidToNumberLargeArea(benchmark::State& state) {
  const char* path = std::getenv("SQUISH_BENCH_LARGE_AREA");
  if (path == nullptr) {
    state.SkipWithError("SQUISH_BENCH_LARGE_AREA is not set");
    return;
  }
  open_api();
  AreaHandle* area = area_open(path, AREA_OPEN_EXISTING, AREA_SQUISH);
  if (area == nullptr) {
    state.SkipWithError(api_error_text(api_error));
    return;
  }
  const AreaOperations& ops = *area->operations;
  const uint32_t count = area->message_count;
  const uint32_t number = state.range(0) == 0   ? 1
                          : state.range(0) == 1 ? count / 2
                                                : count;
  const uint32_t uid = ops.number_to_uid(area, number);
  for (auto _ : state) {
    const uint32_t found = ops.uid_to_number(area, uid, UID_EXACT);
    if (found != number) {
      state.SkipWithError("uid_to_number gave the wrong message");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["messages"] = count;
  ops.close_area(area);
}
BENCHMARK(BM_UidToNumberLargeArea)
    ->ArgName("where")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(bench_dir(), ignored);
  return 0;
}
