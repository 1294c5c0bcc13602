// The pack of a JAM area of 10,000, 20,000 and 40,000 messages of which
// every other one is deleted, each pack run on a fresh copy of the files
// (the copy is not timed). The time per message shows whether the pack is
// linear in the area's size. The areas are written directly from the
// format's records, under TMPDIR (default /tmp; /dev/shm gives the cost
// without the device's fsync), and removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_message.h"
#include "jam/jam_area.h"
#include "jam/jam_format.h"
#include "jam/jam_subfields.h"
#include "msgbase/area.h"
#include "platform/platform.h"

namespace {

using namespace quillet;

constexpr uint32_t TEXT_BYTES = 1024;

std::string& bench_dir() {
  static std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/quillet-pack-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return pattern;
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

struct Image {
  std::string jhr, jdt, jdx;
};

// `count` messages as the store writes them, every other one deleted.
const Image& image_of(uint32_t count) {
  static std::map<uint32_t, Image> made;
  auto found = made.find(count);
  if (found != made.end()) return found->second;
  JamMessage message;
  std::string why;
  const std::string control = "\x01MSGID: 1:2/3 12345678\x01TZUTC: 0100";
  if (!jam_message_from_interface(bench_header("Benchmark"), control,
                                  bench_text(TEXT_BYTES), JamWriteContext{},
                                  message, why)) {
    std::fprintf(stderr, "cannot map the message: %s\n", why.c_str());
    std::exit(1);
  }
  Image image;
  JamAreaHeader area;
  area.active_msgs = count / 2;
  area.mod_counter = count + count / 2;
  image.jhr.assign(JAM_AREA_HEADER_SIZE, '\0');
  encode_jam_area_header(area, reinterpret_cast<uint8_t*>(image.jhr.data()));
  for (uint32_t i = 0; i < count; ++i) {
    JamFixedHeader h = message.header;
    h.message_number = i + 1;
    h.txt_offset = static_cast<uint32_t>(image.jdt.size());
    h.txt_len = static_cast<uint32_t>(message.text.size());
    if (i % 2 == 0) h.attribute |= JAM_MSG_DELETED;
    uint8_t index[JAM_INDEX_RECORD_SIZE];
    encode_jam_index_record(
        {message.to_crc, static_cast<uint32_t>(image.jhr.size())}, index);
    image.jdx.append(reinterpret_cast<const char*>(index), sizeof index);
    image.jhr += *encode_jam_header_record(h, message.subfields);
    image.jdt += message.text;
  }
  return made[count] = image;
}

void BM_JamPack(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const Image& image = image_of(count);
  const std::string base = bench_dir() + "/area" + std::to_string(count);
  for (auto _ : state) {
    state.PauseTiming();
    write_all(base + ".jhr", image.jhr);
    write_all(base + ".jdt", image.jdt);
    write_all(base + ".jdx", image.jdx);
    write_all(base + ".jlr", "");
    state.ResumeTiming();
    JamPackReport report;
    if (!pack_jam_area(Platform::standard(), base, 1000, report).ok() ||
        report.kept_messages != count / 2) {
      state.SkipWithError("pack failed");
      break;
    }
  }
  state.counters["per_message"] = benchmark::Counter(
      static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_JamPack)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(bench_dir());
  return 0;
}
