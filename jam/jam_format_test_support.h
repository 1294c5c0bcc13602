// Areas written with the store's own encoders, for tests that let the
// independent reader (jam_test_reader.h) judge what the encoders make.
#ifndef QUILLET_JAM_JAM_FORMAT_TEST_SUPPORT_H_
#define QUILLET_JAM_JAM_FORMAT_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jam/jam_format.h"
#include "testing/test_support.h"

namespace quillet::testing {

// The four files of an area holding the messages in order from BaseMsgNum,
// each added as a writer adds one: text, header record, index record.
inline void write_jam_area(const std::string& base,
                           std::vector<JamMessage> messages,
                           JamAreaHeader area = JamAreaHeader()) {
  std::string jhr(JAM_AREA_HEADER_SIZE, '\0');
  std::string jdt, jdx;
  uint32_t number = area.base_msg_num;
  for (JamMessage& m : messages) {
    m.header.message_number = number++;
    m.header.txt_offset = static_cast<uint32_t>(jdt.size());
    m.header.txt_len = static_cast<uint32_t>(m.text.size());
    jdt += m.text;
    JamIndexRecord index{m.to_crc, static_cast<uint32_t>(jhr.size())};
    std::optional<std::string> record =
        encode_jam_header_record(m.header, m.subfields);
    ASSERT_TRUE(record.has_value());
    jhr += *record;
    uint8_t image[JAM_INDEX_RECORD_SIZE];
    encode_jam_index_record(index, image);
    jdx.append(reinterpret_cast<const char*>(image), sizeof image);
    if ((m.header.attribute & JAM_MSG_DELETED) == 0) ++area.active_msgs;
    ++area.mod_counter;
  }
  encode_jam_area_header(area, reinterpret_cast<uint8_t*>(jhr.data()));
  write_file(jam_file_name(base, JamFile::HEADERS), jhr);
  write_file(jam_file_name(base, JamFile::TEXTS), jdt);
  write_file(jam_file_name(base, JamFile::INDEX), jdx);
  write_file(jam_file_name(base, JamFile::LASTREAD), "");
}

}  // namespace quillet::testing

#endif  // QUILLET_JAM_JAM_FORMAT_TEST_SUPPORT_H_
