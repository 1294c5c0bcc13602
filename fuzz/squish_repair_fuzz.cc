// An arbitrary pair of Squish files, with an arbitrary rollback journal
// beside them, repaired. A repair rolls back or sets aside the journal and
// must always end with an area that the store opens, walks to its end and
// writes to, and that a second repair finds sound.
//
// Input: two bytes giving the length D of the data file and two giving the
// length I of the index file (little-endian, clipped to what is there),
// then D bytes of the .sqd file, I bytes of the .sqi file, and the rest as
// the .sqj file (none when empty).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_read_checks.h"
#include "fuzz/fuzz_temp_dir.h"
#include "msgbase/message_header.h"
#include "msgbase/msgbase.h"
#include "msgbase/stores.h"

namespace {

using namespace quillet;

// A post succeeds, unless the area's UIDs are used up.
void post(AreaOperations* ops, AreaHandle* area) {
  MessageHandle* m = ops->open_message(area, OPEN_CREATE, 0);
  FUZZ_CHECK(m != nullptr);
  MessageHeader header;
  copy_header_field(header.to, sizeof header.to, "All");
  static const char text[] = "Hello\r";
  const int written = ops->write_message(m, 0, &header, text, sizeof text - 1,
                                         sizeof text - 1, 0, nullptr);
  FUZZ_CHECK(written == 0 || api_error == ERR_NO_SPACE);
  FUZZ_CHECK(ops->close_message(m) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  quillet_fuzz::open_api_once();
  size_t data_length = static_cast<size_t>(data[0] | (data[1] << 8));
  size_t index_length = static_cast<size_t>(data[2] | (data[3] << 8));
  data += 4;
  size -= 4;
  if (data_length > size) data_length = size;
  if (index_length > size - data_length) index_length = size - data_length;
  const size_t journal_length = size - data_length - index_length;

  const std::string& dir = quillet_fuzz::scratch_directory("repair");
  quillet_fuzz::empty_directory(dir);
  const std::string name = dir + "/area";
  if (!quillet_fuzz::write_whole_file(name + ".sqd", data, data_length) ||
      !quillet_fuzz::write_whole_file(name + ".sqi", data + data_length,
                                      index_length) ||
      (journal_length != 0 &&
       !quillet_fuzz::write_whole_file(name + ".sqj",
                                       data + data_length + index_length,
                                       journal_length))) {
    return 0;
  }

  RepairReport report;
  std::string error;
  FUZZ_CHECK(squish_repair_area(name.c_str(), &report, &error) == 0);

  AreaHandle* area = area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  FUZZ_CHECK(area != nullptr);
  AreaOperations* ops = area->operations;
  uint32_t walked = 0;
  while (MessageHandle* m = ops->open_message(area, OPEN_READ, NUMBER_NEXT)) {
    MessageHeader header;
    char text[64];
    quillet_fuzz::check_read(
        ops->read_message(m, &header, 0, sizeof text, text, 0, nullptr),
        sizeof text);
    FUZZ_CHECK(ops->close_message(m) == 0);
    FUZZ_CHECK(++walked <= area->message_count);
  }
  FUZZ_CHECK(walked == area->message_count);
  const uint32_t count = area->message_count;
  FUZZ_CHECK(ops->lock_area(area) == 0);
  FUZZ_CHECK(ops->unlock_area(area) == 0);
  post(ops, area);
  if (count > 0) FUZZ_CHECK(ops->kill_message(area, 1) == 0);
  FUZZ_CHECK(ops->close_area(area) == 0);

  FUZZ_CHECK(squish_repair_area(name.c_str(), &report, &error) == 0);
  FUZZ_CHECK(!report.changed);
  return 0;
}
