// The JAM store judged by the test-side reader (jam_test_reader.h), which
// was written from the format description alone: areas the store writes
// must read back sound there, and an area built byte by byte from the
// format's tables (jam_test_fixture.h) must be listed, read and posted into
// correctly by the store.
#include "jam/jam_area.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jam/jam_test_fixture.h"
#include "jam/jam_test_reader.h"
#include "msgbase/area.h"
#include "testing/area_lock.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

using testing::JamFixture;
using testing::JamTestArea;
using testing::read_jam_test_area;
namespace sample = testing::jam_sample;

// Sender, addresses and attributes are the same in each header made here, so two headers differ
// only in recipient and subject. RewritesInPlaceOrRelocated depends on this: the length of the
// subject alone decides whether the header record keeps its size.
MessageHeader header_for(const std::string& subject, const char* to = "All") {
  MessageHeader header;
  header.attributes = ATTR_LOCAL;
  copy_header_field(header.from, sizeof header.from, "Ann Smith");
  copy_header_field(header.to, sizeof header.to, to);
  copy_header_field(header.subject, sizeof header.subject, subject.c_str());
  header.origin = {2, 250, 10, 0};
  header.destination = {2, 250, 0, 0};
  return header;
}

// The area is opened as an echo area, which is why the post test expects MSG_TYPEECHO although
// header_for sets only ATTR_LOCAL.
Area open_jam(const std::string& path, bool create = false) {
  OpenOptions options;
  options.kind = AreaKind::JAM;
  options.create = create;
  options.echo = true;
  Result<Area> area = open_area(path, options);
  EXPECT_TRUE(area.ok()) << area.error().message();
  return std::move(*area);
}

// The range's error is looked at after the loop, because a walk cut short by an error would
// otherwise look like one that reached the end, only with fewer numbers.
std::vector<uint32_t> numbers(Area& area) {
  std::vector<uint32_t> seen;
  MessageRange range = area.messages();
  for (const Message& m : range) seen.push_back(m.number());
  EXPECT_TRUE(range.error().ok()) << range.error().error().message();
  return seen;
}

class JamAreaTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initializer uses it: members are initialized in the
  // order of their declaration.
  testing::TempDir tmp_;
  // The area's name without an extension; the store and the test-side reader both add .jhr, .jdt,
  // .jdx and .jlr to it.
  std::string path_ = tmp_.file("echo");
};

TEST_F(JamAreaTest, NewAreaIsFourFilesAndASoundHeader) {
  {
    Area area = open_jam(path_, true);
    EXPECT_EQ(area.kind(), AreaKind::JAM);
    ASSERT_TRUE(area.close().ok());
  }
  const JamTestArea oracle = read_jam_test_area(path_);
  ASSERT_TRUE(oracle.sound()) << oracle.report();
  EXPECT_EQ(oracle.jhr_size, 1024u);
  EXPECT_EQ(oracle.header.base_msg_num, 1u);
  EXPECT_EQ(oracle.header.active_msgs, 0u);
  // The area header is 1024 bytes with 24 bytes of fields, so 1000 reserved bytes remain, and a
  // new area must have them all zero.
  EXPECT_EQ(oracle.header.reserved, std::string(1000, '\0'));
  EXPECT_NE(oracle.jdt_path, "");
  EXPECT_NE(oracle.jdx_path, "");
  EXPECT_NE(oracle.jlr_path, "");
  // Found by its .jhr alone, without the kind given.
  Result<Area> found = open_area(path_);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->kind(), AreaKind::JAM);
}

// Two posts cover both shapes of an append: one with control lines and text, one with neither. The
// result is checked first from the files and then through the store, so that an error made alike
// in writing and reading cannot hide itself.
TEST_F(JamAreaTest, PostsReadBackThroughTheOracle) {
  Area area = open_jam(path_, true);
  const std::vector<std::string_view> control = {
      "MSGID: 2:250/10 6b27b82e", "REPLY: 2:250/20 11111111", "PID: Quillet 3",
      "TZUTC: -0500", "CHRS: LATIN-1 2"};
  Result<Posted> one =
      area.post(header_for("First", "Bob"), "Hello.\rSecond line.\r", control);
  ASSERT_TRUE(one.ok()) << one.error().message();
  // With no text, append writes nothing to .jdt and skips its fsync; the header record must then
  // carry TxtLen 0, as checked below.
  Result<Posted> two = area.post(header_for("Second"), "", {});
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_EQ(one->number, 1u);
  EXPECT_EQ(one->uid, 1u);
  EXPECT_EQ(two->number, 2u);

  // The area is still open here. That works because append has written and synced all its files by
  // the time post returns.
  const JamTestArea oracle = read_jam_test_area(path_);
  ASSERT_TRUE(oracle.sound()) << oracle.report();
  EXPECT_EQ(oracle.header.active_msgs, 2u);
  // An append moves ModCounter by one, so two posts take it from 0 to 2.
  EXPECT_EQ(oracle.header.mod_counter, 2u);
  ASSERT_EQ(oracle.live_numbers(), (std::vector<uint32_t>{1, 2}));
  // Message 1 can be dereferenced because the ASSERT on live_numbers has just shown that it is
  // there.
  const testing::JamTestMessage& m = *oracle.message(1);
  EXPECT_EQ(m.value_or_empty(testing::jam_test::SENDERNAME), "Ann Smith");
  EXPECT_EQ(m.value_or_empty(testing::jam_test::RECEIVERNAME), "Bob");
  EXPECT_EQ(m.value_or_empty(testing::jam_test::SUBJECT), "First");
  EXPECT_EQ(m.msgid(), "2:250/10 6b27b82e");
  EXPECT_EQ(m.reply(), "2:250/20 11111111");
  EXPECT_EQ(m.pid(), "Quillet 3");
  EXPECT_EQ(m.tzutc(), "-0500");
  EXPECT_EQ(m.kludge("CHRS"), "LATIN-1 2");
  EXPECT_EQ(m.text, "Hello.\rSecond line.\r");
  EXPECT_EQ(m.index.to_crc, testing::jam_test_crc32("Bob"));
  EXPECT_EQ(m.header.msgid_crc, testing::jam_test_crc32("2:250/10 6b27b82e"));
  EXPECT_NE(m.header.attribute & testing::jam_test::MSG_TYPEECHO, 0u);
  EXPECT_EQ(oracle.message(2)->header.txt_len, 0u);

  // And back through the store: the same control lines, in their order.
  Result<Message> read = area.read(1);
  ASSERT_TRUE(read.ok()) << read.error().message();
  std::vector<std::string_view> lines = read->control();
  EXPECT_EQ(lines, control);
  EXPECT_EQ(read->text(), "Hello.\rSecond line.\r");
  EXPECT_EQ(read->to(), "Bob");
}

// Starts from files the store did not write, so that its reading is not tested only against its
// own habits. The sample has deleted messages and an empty index slot between the live ones, and
// the walk, the reads and the numbering of a new post must all cope with them.
TEST_F(JamAreaTest, HandBuiltAreaIsListedReadAndPostedInto) {
  testing::jam_sample_area().write(path_);
  Area area = open_jam(path_);
  EXPECT_EQ(numbers(area), (std::vector<uint32_t>{sample::FIRST, sample::RELOCATED,
                                                  sample::NETMAIL, sample::NO_TEXT}));
  EXPECT_EQ(*area.count(), sample::ACTIVE);
  EXPECT_EQ(area.highest(), sample::NO_TEXT);
  Result<Message> relocated = area.read(sample::RELOCATED);
  ASSERT_TRUE(relocated.ok()) << relocated.error().message();
  EXPECT_EQ(relocated->from(), "Bob Replier");
  EXPECT_EQ(relocated->subject(), "Re: Fixture greetings");
  // None of these may be read: two deleted messages, a slot without a message, the number the next
  // post will get, and 499, which names no message of the sample.
  for (uint32_t gone : {sample::DELETED_KEPT, sample::EMPTY_SLOT,
                        sample::DELETED_BLANKED, sample::NEXT, 499u}) {
    EXPECT_FALSE(area.read(gone).ok()) << gone;
  }
  Result<Message> netmail = area.read(sample::NETMAIL);
  ASSERT_TRUE(netmail.ok());
  EXPECT_EQ(netmail->header().destination.zone, 1);
  EXPECT_EQ(netmail->header().destination.point, 7);

  Result<Posted> posted = area.post(header_for("After the fixture"), "New.\r");
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  // A new number comes from BaseMsgNum and the length of .jdx, not from the count of live
  // messages, so the deleted and empty slots keep their numbers and none is given out twice.
  EXPECT_EQ(posted->number, sample::NEXT);
  ASSERT_TRUE(area.kill(sample::FIRST).ok());
  ASSERT_TRUE(area.close().ok());

  const JamTestArea oracle = read_jam_test_area(path_);
  ASSERT_TRUE(oracle.sound()) << oracle.report();
  EXPECT_EQ(oracle.live_numbers(),
            (std::vector<uint32_t>{sample::RELOCATED, sample::NETMAIL,
                                   sample::NO_TEXT, sample::NEXT}));
  // One step for the post and one for the kill. BaseMsgNum stays put although the first message is
  // gone: a kill writes only the message's attribute and the two counters.
  EXPECT_EQ(oracle.header.mod_counter, sample::MOD_COUNTER + 2);
  EXPECT_EQ(oracle.header.base_msg_num, sample::BASE);
  // The users' lastread records are untouched.
  ASSERT_EQ(oracle.lastread.size(), 3u);
  EXPECT_EQ(oracle.lastread[0].last_read_msg, 503u);
  EXPECT_EQ(oracle.lastread[2].high_read_msg, 506u);
}

// The second kill must fail before any change is begun. Otherwise ActiveMsgs would be lowered
// twice for one message: three posts and one effective kill leave 2, not 1.
TEST_F(JamAreaTest, KillMarksDeletedOnceAndTheWalkSkipsIt) {
  Area area = open_jam(path_, true);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(area.post(header_for(s), "x\r").ok());
  ASSERT_TRUE(area.kill(2).ok());
  Status again = area.kill(2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::NOT_FOUND);
  EXPECT_EQ(numbers(area), (std::vector<uint32_t>{1, 3}));
  // The next live number above 1 is 3, since the deleted message 2 keeps its index record but is
  // passed over.
  Result<uint32_t> below = area.next_number(1);
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(*below, 3u);
  const JamTestArea oracle = read_jam_test_area(path_);
  ASSERT_TRUE(oracle.sound()) << oracle.report();
  EXPECT_EQ(oracle.header.active_msgs, 2u);
  EXPECT_TRUE(oracle.message(2)->deleted());
  // Deleted, not removed: its index record and text stay for a pack.
  EXPECT_EQ(oracle.message(2)->text, "x\r");
}

// Through the sixteen-slot interface's core calls: a header that grows is
// relocated, its old copy left deleted with TxtLen 0; a same-size rewrite
// stays in place.
TEST_F(JamAreaTest, RewritesInPlaceOrRelocated) {
  {
    Area area = open_jam(path_, true);
    ASSERT_TRUE(area.post(header_for("Short"), "Body text.\r").ok());
  }
  AreaOptions options;
  Result<std::unique_ptr<AreaCore>> core =
      open_jam_area(path_, OpenMode::EXISTING, options);
  ASSERT_TRUE(core.ok()) << core.error().message();
  // Rewrites message 1 through the core interface. A null text leaves the stored text alone, and a
  // text shorter than the stored one replaces only the bytes it covers. A failing ASSERT leaves
  // just this lambda, not the test, so the checks after the call still run.
  auto rewrite = [&](const MessageHeader& header, const char* text) {
    Result<std::unique_ptr<MessageCore>> m = (*core)->open_message(OPEN_READ_WRITE, 1);
    ASSERT_TRUE(m.ok()) << m.error().message();
    WriteRequest request;
    request.header = &header;
    request.text = text;
    request.text_length = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    Status written = (*m)->write(request);
    ASSERT_TRUE(written.ok()) << written.error().message();
    ASSERT_TRUE((*m)->close().ok());
  };
  // "Shirt" is as long as "Short" and the SENT bit sits in a fixed field, so the header record
  // keeps its size and is written over the old one.
  MessageHeader same = header_for("Shirt");
  same.attributes |= ATTR_SENT;
  // Four bytes over the start of "Body text.\r" give "Bode text.\r". The text is no longer the
  // same bytes, so rewrite puts it at the end of .jdt, yet the header stays in place and .jhr
  // still has one record.
  rewrite(same, "Bode");
  JamTestArea oracle = read_jam_test_area(path_);
  ASSERT_TRUE(oracle.sound()) << oracle.report();
  EXPECT_EQ(oracle.records.size(), 1u);
  EXPECT_EQ(oracle.message(1)->text, "Bode text.\r");
  EXPECT_NE(oracle.message(1)->header.attribute & testing::jam_test::MSG_SENT, 0u);

  // A subject of 33 characters instead of 5 makes the header record larger, so it goes to the end
  // of .jhr. The text is unchanged, so the new copy takes over the old TxtOffset and nothing is
  // added to .jdt.
  rewrite(header_for("A much longer subject than before"), nullptr);
  oracle = read_jam_test_area(path_);
  ASSERT_TRUE(oracle.sound()) << oracle.report();
  ASSERT_EQ(oracle.records.size(), 2u);
  EXPECT_EQ(oracle.records[0].header.attribute & testing::jam_test::MSG_DELETED,
            testing::jam_test::MSG_DELETED);
  EXPECT_EQ(oracle.records[0].header.txt_len, 0u);
  // The index record must lead to the new copy; without that, readers would follow it to the old
  // one, which is now marked deleted.
  EXPECT_EQ(oracle.message(1)->index.hdr_offset, oracle.records[1].offset);
  EXPECT_EQ(oracle.message(1)->value_or_empty(testing::jam_test::SUBJECT),
            "A much longer subject than before");
  EXPECT_EQ(oracle.message(1)->text, "Bode text.\r");
  // Two header records but one message: rewrite changes ActiveMsgs only when the deleted bit
  // differs between the old and new header, and here both are live.
  EXPECT_EQ(oracle.header.active_msgs, 1u);
  ASSERT_TRUE((*core)->close().ok());
}

// A reader that keeps the area open goes by what it last knew of it and
// must still see what another writer did since: a relocated header (its
// old copy, which the reader's index still names, is deleted), a kill and
// a post.
TEST_F(JamAreaTest, AReaderKeptOpenSeesAnotherWritersChanges) {
  Area reader = open_jam(path_, true);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(reader.post(header_for(s), "x\r").ok());
  // This full walk lets the reader learn the area as it is before the other writer changes it;
  // without it there would be nothing stale to hold on to.
  EXPECT_EQ(numbers(reader), (std::vector<uint32_t>{1, 2, 3}));
  {
    AreaOptions options;
    Result<std::unique_ptr<AreaCore>> writer =
        open_jam_area(path_, OpenMode::EXISTING, options);
    ASSERT_TRUE(writer.ok());
    Result<std::unique_ptr<MessageCore>> m = (*writer)->open_message(OPEN_READ_WRITE, 2);
    ASSERT_TRUE(m.ok());
    const MessageHeader longer = header_for("b, now with a subject that moves it");
    // No text is set in the request, so only the header changes and its longer subject forces the
    // relocation.
    WriteRequest request;
    request.header = &longer;
    ASSERT_TRUE((*m)->write(request).ok());
    ASSERT_TRUE((*m)->close().ok());
    ASSERT_TRUE((*writer)->kill(3).ok());
    ASSERT_TRUE((*writer)->close().ok());
    Area other = open_jam(path_);
    ASSERT_TRUE(other.post(header_for("d"), "y\r").ok());
  }
  std::vector<std::string> seen;
  MessageRange range = reader.messages();
  for (const Message& m : range) seen.emplace_back(m.subject());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b, now with a subject that moves it", "d"}));
  // Three posts, less the kill of 3, plus the post of "d".
  EXPECT_EQ(*reader.count(), 3u);
}

// Another process's kill, same-size rewrite and post between two batches of
// a walk under the lock: its changes to the area.
int change_between_batches(const std::string& path) {
  AreaOptions options;
  Result<std::unique_ptr<AreaCore>> core = open_jam_area(path, OpenMode::EXISTING, options);
  // Each step that can fail has its own exit code, so the status the parent prints tells which one
  // it was.
  if (!core.ok() || !(*core)->kill(12).ok()) return 2;
  Result<std::unique_ptr<MessageCore>> m = (*core)->open_message(OPEN_READ_WRITE, 14);
  if (!m.ok()) return 3;
  // "x14" is as long as "m14", so the header is rewritten in place: the offset in the index stays
  // the same and only the bytes there differ, which a reader could miss if it compared offsets
  // alone.
  const MessageHeader header = header_for("x14");
  WriteRequest request;
  request.header = &header;
  // Three bytes over "t14\r" leave the final carriage return, giving "u14\r".
  request.text = "u14";
  request.text_length = 3;
  if (!(*m)->write(request).ok() || !(*m)->close().ok() || !(*core)->close().ok()) {
    return 4;
  }
  Area area = open_jam(path);
  return area.post(header_for("m41"), "t41\r").ok() && area.close().ok() ? 0 : 5;
}

// A walk under the lock is served from large reads of the files. What
// another process changed while the lock was let go between two batches,
// and what this process changes itself inside a batch, must show: nothing
// is served from bytes read before.
TEST_F(JamAreaTest, WalkUnderTheLockShowsNoStaleBytes) {
  // Two digits for each number, such as "07" and "41", keep all subjects and texts the same
  // length.
  auto name = [](uint32_t i) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", i);
    return std::string(text);
  };
  {
    Area area = open_jam(path_, true);
    for (uint32_t i = 1; i <= 40; ++i) {
      ASSERT_TRUE(area.post(header_for("m" + name(i)), "t" + name(i) + "\r").ok());
    }
  }
  Area reader = open_jam(path_);
  std::vector<std::string> seen;
  uint32_t last = 0;
  // Walks on from `last` under the lock until message `upto` (0: the end),
  // killing message `kill` on reaching message `kill_at`.
  auto batch = [&](uint32_t upto, uint32_t kill_at, uint32_t kill) {
    Result<AreaLock> lock = reader.lock();
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    for (Result<uint32_t> n = reader.next_number(last); n.ok() && *n != 0;
         n = reader.next_number(*n)) {
      Result<Message> m = reader.read(*n);
      ASSERT_TRUE(m.ok()) << *n << ": " << m.error().message();
      seen.push_back(std::string(m->subject()) + " " + std::string(m->text()));
      last = *n;
      // The kill runs while this area already holds the lock; enter_writer then only counts one
      // more holder, and leave_writer keeps the lock for the rest of the batch.
      if (*n == kill_at) {
        ASSERT_TRUE(reader.kill(kill).ok());
      }
      if (*n == upto) break;
    }
    ASSERT_TRUE(lock->unlock().ok());
  };
  // Reads messages 1 to 10 and lets the lock go. The child needs that lock for its writes, so the
  // fork must come after it.
  batch(10, 0, 0);
  ASSERT_EQ(last, 10u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without exit handlers or destructors, so it neither goes on with the test
  // nor cleans up what belongs to the parent.
  if (child == 0) _exit(change_between_batches(path_));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Walks from 11 to the end and kills 30 on reaching 20, a message still ahead of the walk, so
  // the kill must show within the same batch.
  batch(0, 20, 30);
  std::vector<std::string> expected;
  for (uint32_t i = 1; i <= 41; ++i) {
    // The child killed 12 and the walk itself killed 30; with the child's post as number 41, 41
    // less 2 leaves the count of 39 below.
    if (i == 12 || i == 30) continue;
    expected.push_back(i == 14 ? "x14 u14\r" : "m" + name(i) + " t" + name(i) + "\r");
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(*reader.count(), 39u);
}

// The mark lives in .jlr beside the users' records. store_hwm looks for its own record first, then
// takes the first freed one, and only adds a record when there is neither. The sample has a freed
// record in second place, so the file stays at three records.
TEST_F(JamAreaTest, HighWaterMarkIsALastreadRecordOfItsOwn) {
  testing::jam_sample_area().write(path_);
  {
    Area area = open_jam(path_);
    EXPECT_EQ(*area.high_water(), 0u);
    ASSERT_TRUE(area.set_high_water(sample::NETMAIL).ok());
    ASSERT_TRUE(area.close().ok());
  }
  JamTestArea oracle = read_jam_test_area(path_);
  ASSERT_TRUE(oracle.sound()) << oracle.report();
  // The freed record is reused; the users' records stay as they were.
  ASSERT_EQ(oracle.lastread.size(), 3u);
  EXPECT_EQ(oracle.lastread[1].user_crc, testing::jam_test_crc32(JAM_HWM_USER));
  EXPECT_EQ(oracle.lastread[1].user_id, JAM_HWM_USER_ID);
  EXPECT_EQ(oracle.lastread[1].last_read_msg, sample::NETMAIL);
  EXPECT_EQ(oracle.lastread[0].last_read_msg, 503u);
  // Opened afresh, so the mark has to come from .jlr and not from the memory of the area that set
  // it.
  Area again = open_jam(path_);
  EXPECT_EQ(*again.high_water(), sample::NETMAIL);
}

// The store must keep to the names it finds: a file made in lower case would leave other programs
// with a split area. The check for .jdx below tells the two apart only where file names are
// case-sensitive.
TEST_F(JamAreaTest, FilesNamedInUpperCaseAreTheArea) {
  JamFixture fixture;
  testing::JamFixtureMessage m;
  m.subfields = {{testing::jam_test::SENDERNAME, "Ann"},
                 {testing::jam_test::RECEIVERNAME, "All"},
                 {testing::jam_test::SUBJECT, "Upper"},
                 {testing::jam_test::OADDRESS, "2:250/10"}};
  m.text = "x\r";
  fixture.add(m);
  testing::write_file(path_ + ".JHR", fixture.jhr());
  testing::write_file(path_ + ".JDT", fixture.jdt());
  testing::write_file(path_ + ".JDX", fixture.jdx());
  Area area = open_area(path_).value();
  EXPECT_EQ(area.kind(), AreaKind::JAM);
  ASSERT_TRUE(area.post(header_for("Second"), "y\r").ok());
  ASSERT_TRUE(area.close().ok());
  // The missing .jlr is made in the case of the others.
  EXPECT_TRUE(std::filesystem::exists(path_ + ".JLR"));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".jdx"));
  const JamTestArea oracle = read_jam_test_area(path_);
  EXPECT_EQ(oracle.live_numbers(), (std::vector<uint32_t>{1, 2}));
}

// Numbers end below the interface's special numbers (NUMBER_NEXT and up),
// which name no message.
TEST_F(JamAreaTest, NumbersRunOutBeforeTheSpecialNumbers) {
  JamFixture fixture;
  // The area is empty, so its first post gets exactly this number, the last one allowed. For the
  // second, the next number equals NUMBER_NEXT and append returns NO_SPACE before it writes
  // anything, which is why the files are still sound.
  fixture.set_base_msg_num(NUMBER_NEXT - 1);
  fixture.write(path_);
  Area area = open_jam(path_);
  Result<Posted> last = area.post(header_for("Last"), "x\r");
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->number, NUMBER_NEXT - 1);
  EXPECT_EQ(area.read(last->number).value().subject(), "Last");
  Result<Posted> none = area.post(header_for("None"), "y\r");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::NO_SPACE);
  const JamTestArea oracle = read_jam_test_area(path_);
  EXPECT_TRUE(oracle.sound()) << oracle.report();
  EXPECT_EQ(oracle.live_numbers(), (std::vector<uint32_t>{NUMBER_NEXT - 1}));
}

// Another program's area numbered from near the top: the records past
// HIGHEST_NUMBER have numbers the interface cannot name (and one past 32
// bits would wrap to a small one), so every walk ends before them.
TEST_F(JamAreaTest, WalksEndWhereTheNumbersTheInterfaceCanNameEnd) {
  JamFixture fixture;
  // The five records would be numbered from HIGHEST_NUMBER - 1 to HIGHEST_NUMBER + 3, so only the
  // first two can be named.
  fixture.set_base_msg_num(HIGHEST_NUMBER - 1);
  for (const char* subject : {"a", "b", "c", "d", "e"}) {
    testing::JamFixtureMessage m;
    m.subfields = {{testing::jam_test::SENDERNAME, "Ann"},
                   {testing::jam_test::RECEIVERNAME, "All"},
                   {testing::jam_test::SUBJECT, subject},
                   {testing::jam_test::OADDRESS, "2:250/10"}};
    m.text = "x\r";
    fixture.add(m);
  }
  fixture.write(path_);
  Area area = open_jam(path_);
  const std::vector<uint32_t> nameable = {HIGHEST_NUMBER - 1, HIGHEST_NUMBER};
  // A walk under the lock is served from large reads of the files and one without it is not, so
  // the end of the numbers is checked on both ways.
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    const std::optional<AreaLock> lock = testing::lock_if(area, locked);
    ASSERT_EQ(lock.has_value(), locked);
    std::vector<uint32_t> forward, backward, summaries;
    for (uint32_t n = 0; area.next_number(n).value() != 0;) {
      n = area.next_number(n).value();
      forward.push_back(n);
    }
    // Starting from 0 means starting at the end. Numbers are inserted at the front, so the result
    // can be compared with the same ascending list.
    for (uint32_t n = 0; area.previous_number(n).value() != 0;) {
      n = area.previous_number(n).value();
      backward.insert(backward.begin(), n);
    }
    HeaderSummary summary;
    ASSERT_TRUE(area.read_summaries(0, summary, [&](uint32_t n, const Status& read) {
                      EXPECT_TRUE(read.ok()) << n;
                      summaries.push_back(n);
                      // Returning false stops the walk. After ten messages, twice what the area
                      // holds, a walk that failed to end is cut off and shows up as a wrong list.
                      return summaries.size() < 10;
                    }).ok());
    EXPECT_EQ(forward, nameable);
    EXPECT_EQ(backward, nameable);
    EXPECT_EQ(summaries, nameable);
  }
}

// Damage from the files is an error that says so, never a crash or a read
// outside what was read; each case spoils one field of the sample area.
TEST_F(JamAreaTest, DamagedFilesAreReportedNotTrusted) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing; each gets the
    // fixture and spoils it before it is written.
    void (*spoil)(JamFixture&);
    uint32_t number;  // the message that must fail to read; 0: the open fails
  };
  const Case cases[] = {
      {"short .jhr", [](JamFixture& f) { f.jhr().resize(1000); }, 0},
      {"area signature", [](JamFixture& f) { f.jhr()[0] = 'X'; }, 0},
      {"BaseMsgNum 0", [](JamFixture& f) { JamFixture::put_u32(f.jhr(), 20, 0); }, 0},
      {"header offset past .jhr",
       [](JamFixture& f) {
         JamFixture::put_u32(f.jdx(), f.index_offset(sample::NETMAIL) + 4, 0x7FFFFFF0);
       },
       sample::NETMAIL},
      {"header offset in the area header",
       [](JamFixture& f) {
         // Offset 16 exists in .jhr but lies inside the 1024-byte area header, where no message
         // header can be.
         JamFixture::put_u32(f.jdx(), f.index_offset(sample::NETMAIL) + 4, 16);
       },
       sample::NETMAIL},
      {"header signature",
       [](JamFixture& f) { f.jhr()[f.header_offset(sample::NETMAIL)] = 'X'; },
       sample::NETMAIL},
      {"revision 2",
       [](JamFixture& f) {
         JamFixture::put_u16(f.jhr(), f.header_offset(sample::NETMAIL) + 4, 2);
       },
       sample::NETMAIL},
      {"SubfieldLen past .jhr",
       [](JamFixture& f) {
         // Close to the 32-bit limit on purpose: added to a header position past the area header
         // in 32 bits it would wrap to a small number and seem to fit, so the sum has to be taken
         // in 64 bits.
         JamFixture::put_u32(f.jhr(), f.header_offset(sample::NO_TEXT) + 8, 0xFFFFFF00);
       },
       sample::NO_TEXT},
      {"SubfieldLen between two subfields",
       [](JamFixture& f) {
         const uint64_t at = f.header_offset(sample::FIRST) + 8;
         // Three bytes fewer make the length end inside the last subfield, while the record still
         // lies wholly within .jhr.
         JamFixture::put_u32(f.jhr(), at, JamFixture::u32(f.jhr(), at) - 3);
       },
       sample::FIRST},
      {"text past .jdt",
       [](JamFixture& f) {
         JamFixture::put_u32(f.jhr(), f.header_offset(sample::NETMAIL) + 64, 0xFFFFFFF0);
       },
       sample::NETMAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case and written over the same path, so the damage of one case does not
    // carry over to the next.
    JamFixture fixture = testing::jam_sample_area();
    c.spoil(fixture);
    fixture.write(path_);
    OpenOptions options;
    Result<Area> area = open_area(path_, options);
    if (c.number == 0) {
      ASSERT_FALSE(area.ok());
      EXPECT_EQ(area.error().kind(), ErrorKind::BAD_FILE);
      continue;
    }
    ASSERT_TRUE(area.ok()) << area.error().message();
    Result<Message> read = area->read(c.number);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::BAD_FILE);
    // The others still read.
    EXPECT_TRUE(area->read(sample::RELOCATED).ok());
  }
}

// In this store a message's uid is its number. An inexact match must step over deleted and empty
// slots to the nearest live message, and finding none is a successful result of 0, not an error.
TEST_F(JamAreaTest, UidsAreNumbersAndMatchAroundGaps) {
  testing::jam_sample_area().write(path_);
  AreaOptions options;
  Result<std::unique_ptr<AreaCore>> core =
      open_jam_area(path_, OpenMode::EXISTING, options);
  ASSERT_TRUE(core.ok());
  AreaCore& area = **core;
  struct Case {
    uint32_t uid;
    uint16_t match;
    uint32_t number;
  };
  // For example, DELETED_KEPT lies between FIRST and RELOCATED: exact finds nothing, not-below
  // goes up to RELOCATED, not-above goes down to FIRST. The uids 10 and 9000 lie below and above
  // all the sample's messages, so each has a match on one side only.
  const Case cases[] = {
      {sample::FIRST, UID_EXACT, sample::FIRST},
      {sample::DELETED_KEPT, UID_EXACT, 0},
      {sample::DELETED_KEPT, UID_NOT_BELOW, sample::RELOCATED},
      {sample::DELETED_KEPT, UID_NOT_ABOVE, sample::FIRST},
      {sample::DELETED_BLANKED, UID_NOT_ABOVE, sample::RELOCATED},
      {10, UID_NOT_BELOW, sample::FIRST},
      {10, UID_NOT_ABOVE, 0},
      {9000, UID_NOT_ABOVE, sample::NO_TEXT},
      {9000, UID_NOT_BELOW, 0},
  };
  for (const Case& c : cases) {
    Result<uint32_t> number = area.uid_to_number(c.uid, c.match);
    ASSERT_TRUE(number.ok()) << c.uid;
    EXPECT_EQ(*number, c.number) << c.uid << " match " << c.match;
  }
  EXPECT_EQ(*area.number_to_uid(sample::NETMAIL), sample::NETMAIL);
  EXPECT_FALSE(area.number_to_uid(sample::EMPTY_SLOT).ok());
  // Relative opening walks past the gaps.
  Result<std::unique_ptr<MessageCore>> m = area.open_message(OPEN_READ, sample::FIRST);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE((*m)->close().ok());
  // NUMBER_NEXT counts from the message opened last, and closing that message does not lose the
  // place: from FIRST it goes to RELOCATED, past the deleted one between them.
  m = area.open_message(OPEN_READ, NUMBER_NEXT);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->number(), sample::RELOCATED);
  ASSERT_TRUE((*m)->close().ok());
  m = area.open_message(OPEN_READ, NUMBER_PREVIOUS);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->number(), sample::FIRST);
  ASSERT_TRUE((*m)->close().ok());
  // FIRST is the lowest live message, so there is nothing before it and the open must fail instead
  // of wrapping round or opening FIRST again.
  EXPECT_FALSE(area.open_message(OPEN_READ, NUMBER_PREVIOUS).ok());
  ASSERT_TRUE(area.close().ok());
}

}  // namespace
}  // namespace quillet
