// The pack of a JAM area: what it keeps and drops, judged by the test-side
// reader; and an area opened before a pack, which must write into the
// packed files afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jam/jam_area.h"
#include "jam/jam_test_fixture.h"
#include "jam/jam_test_reader.h"
#include "msgbase/area.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::JamTestArea;
using testing::JamTestMessage;
using testing::read_jam_test_area;
namespace sample = testing::jam_sample;

MessageHeader header_for(const std::string& subject) {
  MessageHeader header;
  header.attributes = ATTR_LOCAL;
  copy_header_field(header.from, sizeof header.from, "Ann Smith");
  copy_header_field(header.to, sizeof header.to, "Bob Receiver");
  copy_header_field(header.subject, sizeof header.subject, subject.c_str());
  header.origin = {2, 250, 10, 0};
  header.destination = {2, 250, 0, 0};
  return header;
}

// A live message as a reader sees it, without where its bytes lie.
std::string shown(const JamTestMessage& m) {
  const testing::JamTestHeader& h = m.header;
  std::string s = std::to_string(m.number) + " to " + std::to_string(m.index.to_crc);
  for (uint32_t field :
       {h.revision + 0u, h.reserved_word + 0u, h.times_read, h.msgid_crc,
        h.reply_crc, h.reply_to, h.reply_1st, h.reply_next, h.date_written,
        h.date_received, h.date_processed, h.message_number, h.attribute,
        h.attribute2, h.txt_len, h.password_crc, h.cost}) {
    s += " " + std::to_string(field);
  }
  for (const testing::JamTestSubfield& f : m.subfields) {
    s += " [" + std::to_string(f.lo_id) + "/" + std::to_string(f.hi_id) + ":" +
         f.data + "]";
  }
  return s + " text " + m.text + "\n";
}

std::string live_view(const JamTestArea& area) {
  std::string s;
  for (const JamTestMessage* m : area.live()) s += shown(*m);
  return s;
}

std::vector<std::string> directory_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class JamPack : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.file("area");
    std::filesystem::create_directory(dir_);
    name_ = dir_ + "/a";
  }

  Result<Area> open(bool create = false) {
    OpenOptions options;
    options.kind = AreaKind::JAM;
    options.create = create;
    options.echo = true;
    return open_area(name_, options);
  }

  void post(Area& area, const std::string& subject, size_t length) {
    std::string text = subject + ":";
    while (text.size() < length) text += static_cast<char>('a' + text.size() % 26);
    ASSERT_TRUE(area.post(header_for(subject), text,
                          {"MSGID: 2:250/10 " + subject})
                    .ok());
  }

  Status pack(JamPackReport& report) {
    return pack_jam_area(Platform::standard(), name_, 30000, report);
  }

  testing::TempDir tmp_;
  std::string dir_;
  std::string name_;
};

struct PackCase {
  const char* name;
  std::vector<uint32_t> killed;  // of messages 1 to 6
};

class JamPackCases : public JamPack,
                     public ::testing::WithParamInterface<PackCase> {};

// Six messages, some killed, one header relocated by a rewrite; the pack
// keeps every live message as it was and every number, and nothing else.
TEST_P(JamPackCases, KeepsLiveMessagesAndNumbers) {
  {
    Result<Area> area = open(true);
    ASSERT_TRUE(area.ok());
    for (int i = 1; i <= 6; ++i) post(*area, "m" + std::to_string(i), 40 + 30 * i);
    ASSERT_TRUE(area->set_high_water(4).ok());
    for (uint32_t n : GetParam().killed) ASSERT_TRUE(area->kill(n).ok());
    ASSERT_TRUE(area->close().ok());
  }
  {  // a header grows and moves: its stale copy stays in .jhr
    AreaOptions options;
    Result<std::unique_ptr<AreaCore>> core =
        open_jam_area(name_, OpenMode::EXISTING, options);
    ASSERT_TRUE(core.ok());
    const std::set<uint32_t> killed(GetParam().killed.begin(),
                                    GetParam().killed.end());
    if (!killed.count(5)) {
      Result<std::unique_ptr<MessageCore>> m =
          (*core)->open_message(OPEN_READ_WRITE, 5);
      ASSERT_TRUE(m.ok());
      const MessageHeader header = header_for("a much longer subject than before");
      WriteRequest request;
      request.header = &header;
      ASSERT_TRUE((*m)->write(request).ok());
      ASSERT_TRUE((*m)->close().ok());
    }
    ASSERT_TRUE((*core)->close().ok());
  }
  const JamTestArea before = read_jam_test_area(name_);
  ASSERT_TRUE(before.sound()) << before.report();
  const std::string jlr = testing::read_file(name_ + ".jlr");

  JamPackReport report;
  ASSERT_TRUE(pack(report).ok());

  const JamTestArea after = read_jam_test_area(name_);
  ASSERT_TRUE(after.sound()) << after.report();
  EXPECT_EQ(live_view(after), live_view(before));
  const uint32_t live = static_cast<uint32_t>(after.live().size());
  uint32_t leading = 0;
  while (leading < 6 && std::count(GetParam().killed.begin(),
                                   GetParam().killed.end(), leading + 1)) {
    ++leading;
  }
  EXPECT_EQ(after.header.base_msg_num, 1 + leading);
  EXPECT_EQ(after.messages.size(), 6 - leading);  // the later numbers kept
  for (const JamTestMessage& m : after.messages) {
    if (!m.live()) {
      EXPECT_TRUE(m.empty_slot) << m.number;
    }
  }
  EXPECT_EQ(after.records.size(), live);  // no stale copy, no deleted header
  uint64_t texts = 0;
  for (const JamTestMessage* m : after.live()) texts += m->text.size();
  EXPECT_EQ(after.jdt_size, texts);
  EXPECT_EQ(after.header.active_msgs, live);
  EXPECT_EQ(after.header.mod_counter, before.header.mod_counter + 1);
  EXPECT_EQ(after.header.date_created, before.header.date_created);
  EXPECT_EQ(after.header.reserved, before.header.reserved);
  EXPECT_EQ(testing::read_file(name_ + ".jlr"), jlr);
  EXPECT_EQ(directory_names(dir_),
            (std::vector<std::string>{"a.jdt", "a.jdx", "a.jhr", "a.jlr"}));
  EXPECT_EQ(report.kept_messages, live);
  EXPECT_EQ(report.removed_messages, GetParam().killed.size());
  EXPECT_EQ(report.base_after, 1 + leading);
  EXPECT_EQ(report.bytes_after,
            after.jhr_size + after.jdt_size + after.jdx_size);
  EXPECT_LT(report.bytes_after, report.bytes_before);

  // The next message takes the number it would have taken unpacked, and
  // the mark stays.
  Result<Area> area = open();
  ASSERT_TRUE(area.ok());
  Result<uint32_t> mark = area->high_water();
  ASSERT_TRUE(mark.ok());
  EXPECT_EQ(*mark, 4u);
  post(*area, "m7", 50);
  ASSERT_TRUE(area->close().ok());
  const JamTestArea posted = read_jam_test_area(name_);
  ASSERT_TRUE(posted.sound()) << posted.report();
  EXPECT_EQ(posted.live_numbers().back(), 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, JamPackCases,
    ::testing::Values(PackCase{"none", {}}, PackCase{"first_two", {1, 2}},
                      PackCase{"middle", {3, 4}}, PackCase{"last", {6}},
                      PackCase{"every_other", {2, 4, 6}},
                      PackCase{"all", {1, 2, 3, 4, 5, 6}}),
    [](const ::testing::TestParamInfo<PackCase>& info) { return info.param.name; });

// An area another program wrote: BaseMsgNum 500, a deleted message whose
// index record stayed, an empty slot, a relocated header, a deleted one
// whose record was blanked. The numbers and the live messages survive; the
// deleted ones and the stale copy go.
TEST_F(JamPack, SampleAreaKeepsItsNumbers) {
  testing::jam_sample_area().write(name_);
  const JamTestArea before = read_jam_test_area(name_);
  ASSERT_TRUE(before.sound()) << before.report();
  JamPackReport report;
  ASSERT_TRUE(pack(report).ok());
  const JamTestArea after = read_jam_test_area(name_);
  ASSERT_TRUE(after.sound()) << after.report();
  EXPECT_EQ(live_view(after), live_view(before));
  EXPECT_EQ(after.header.base_msg_num, sample::BASE);
  EXPECT_EQ(after.messages.size(), sample::NEXT - sample::BASE);
  for (uint32_t n : {sample::DELETED_KEPT, sample::EMPTY_SLOT, sample::DELETED_BLANKED}) {
    EXPECT_TRUE(after.messages[n - sample::BASE].empty_slot) << n;
  }
  EXPECT_EQ(after.records.size(), sample::ACTIVE);
  EXPECT_EQ(report.removed_messages, 1u);  // 501; 504 had no record left
  EXPECT_EQ(after.header.active_msgs, sample::ACTIVE);
  EXPECT_EQ(after.lastread.size(), before.lastread.size());
  for (size_t i = 0; i < after.lastread.size(); ++i) {
    EXPECT_EQ(after.lastread[i].last_read_msg, before.lastread[i].last_read_msg);
  }
}

// A message the pack cannot read whole is for repair: the pack refuses,
// and the files stay as they were, with nothing left beside them.
TEST_F(JamPack, RefusesDamagedArea) {
  testing::jam_sample_area().write(name_);
  std::string jhr = testing::read_file(name_ + ".jhr");
  const std::string jdx = testing::read_file(name_ + ".jdx");
  const uint32_t at =
      testing::JamFixture::u32(jdx, (sample::NETMAIL - sample::BASE) * 8 + 4);
  testing::JamFixture::put_u32(jhr, at + 64, 0x7FFFFFFF);  // TxtLen
  testing::write_file(name_ + ".jhr", jhr);
  const std::vector<std::string> names = directory_names(dir_);
  JamPackReport report;
  Status packed = pack(report);
  ASSERT_FALSE(packed.ok());
  ASSERT_NE(packed.error().detail(), nullptr);
  EXPECT_STREQ(packed.error().detail(), JAM_PACK_DAMAGED);
  EXPECT_EQ(testing::read_file(name_ + ".jhr"), jhr);
  EXPECT_EQ(testing::read_file(name_ + ".jdx"), jdx);
  EXPECT_EQ(directory_names(dir_), names);
}

// An area opened before the pack holds the old files, which no name leads
// to any more: its next write must go to the packed ones. The second area
// posts and kills after the pack, once with the lock taken afresh and once
// having waited on it while the pack ran.
TEST_F(JamPack, AreaOpenedBeforeWritesIntoPackedFiles) {
  {
    Result<Area> area = open(true);
    ASSERT_TRUE(area.ok());
    for (int i = 1; i <= 5; ++i) post(*area, "m" + std::to_string(i), 100);
    ASSERT_TRUE(area->kill(1).ok());
    ASSERT_TRUE(area->kill(3).ok());
    ASSERT_TRUE(area->close().ok());
  }
  Result<Area> early = open();
  ASSERT_TRUE(early.ok());
  JamPackReport report;
  ASSERT_TRUE(pack(report).ok());
  post(*early, "m6", 120);
  ASSERT_TRUE(early->kill(2).ok());

  // The waiting writer: the pack runs through an area that holds the lock
  // while the other area's post waits for it.
  AreaOptions options;
  Result<std::unique_ptr<AreaCore>> core =
      open_jam_area(name_, OpenMode::EXISTING, options);
  ASSERT_TRUE(core.ok());
  ASSERT_TRUE((*core)->lock().ok());
  std::thread waiter([&] { post(*early, "m7", 130); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE((*core)->kill(4).ok());
  ASSERT_TRUE(static_cast<JamArea&>(**core).pack(report).ok());
  ASSERT_TRUE((*core)->unlock().ok());
  waiter.join();
  ASSERT_TRUE((*core)->close().ok());
  ASSERT_TRUE(early->close().ok());

  const JamTestArea after = read_jam_test_area(name_);
  ASSERT_TRUE(after.sound()) << after.report();
  EXPECT_EQ(after.live_numbers(), (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_EQ(after.header.base_msg_num, 5u);  // 2 and 4 killed, 3 empty
  std::set<std::string> subjects;
  for (const JamTestMessage* m : after.live()) {
    subjects.insert(*m->value(testing::jam_test::SUBJECT));
  }
  EXPECT_EQ(subjects, (std::set<std::string>{"m5", "m6", "m7"}));
}

// Writer processes post while packs run one after another, some opening
// the area for each post, some keeping it open across the packs: every
// post must be there once, whole, in the packed area at the end.
TEST_F(JamPack, WritersDuringPacksLoseNothing) {
  constexpr int WRITERS = 4;
  constexpr int POSTS = 30;
  {
    Result<Area> area = open(true);
    ASSERT_TRUE(area.ok());
    for (int i = 1; i <= 6; ++i) post(*area, "old" + std::to_string(i), 60);
    for (uint32_t n : {1u, 3u, 5u}) ASSERT_TRUE(area->kill(n).ok());
    ASSERT_TRUE(area->close().ok());
  }
  std::vector<pid_t> children;
  for (int writer = 0; writer < WRITERS; ++writer) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      std::optional<Area> area;
      for (int i = 0; i < POSTS && status == 0; ++i) {
        if (!area) {
          Result<Area> opened = open();
          if (!opened.ok()) {
            status = 2;
            break;
          }
          area.emplace(std::move(*opened));
        }
        const std::string subject = "w" + std::to_string(writer) + " " + std::to_string(i);
        Result<Posted> posted = area->post(header_for(subject),
                                           subject + std::string(100 + i, 'x'),
                                           {"MSGID: 2:250/10 " + subject});
        if (!posted.ok()) {
          std::fprintf(stderr, "%s: %s\n", subject.c_str(),
                       posted.error().message().c_str());
          status = 3;
        }
        if (writer % 2 == 0 && !area->close().ok()) status = 4;
        if (writer % 2 == 0) area.reset();
      }
      if (area && !area->close().ok()) status = 5;
      _exit(status);
    }
    children.push_back(pid);
  }
  int packs = 0;
  size_t done = 0;
  std::vector<int> statuses;
  while (done < children.size()) {
    JamPackReport report;
    Status packed = pack(report);
    EXPECT_TRUE(packed.ok()) << packed.error().message();
    ++packs;
    for (pid_t& pid : children) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid = 0;
        ++done;
      }
    }
  }
  JamPackReport report;
  ASSERT_TRUE(pack(report).ok());
  const JamTestArea after = read_jam_test_area(name_);
  ASSERT_TRUE(after.sound()) << after.report();
  std::multiset<std::string> subjects;
  for (const JamTestMessage* m : after.live()) {
    const std::string subject = m->value_or_empty(testing::jam_test::SUBJECT);
    subjects.insert(subject);
    if (subject[0] == 'w') {
      EXPECT_EQ(m->text, subject + std::string(100 + std::stoi(subject.substr(3)), 'x'));
    }
  }
  EXPECT_EQ(subjects.size(), 3u + WRITERS * POSTS);
  for (int writer = 0; writer < WRITERS; ++writer) {
    for (int i = 0; i < POSTS; ++i) {
      EXPECT_EQ(subjects.count("w" + std::to_string(writer) + " " + std::to_string(i)), 1u);
    }
  }
  EXPECT_EQ(after.records.size(), subjects.size());
  EXPECT_EQ(after.header.base_msg_num, 2u);
  RecordProperty("packs", packs);
}

}  // namespace
}  // namespace quillet
