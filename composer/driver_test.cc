// What the composer hands to the store, checked through a test store that
// stands behind the operation table.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "composer/composer.h"
#include "composer/test_support.h"
#include "msgbase/file_services.h"
#include "msgbase/msgbase.h"

namespace quillet {
namespace {

using testing::field_text;
using testing::fresh_composition;
using testing::ScopedTimeZone;
using testing::TempDir;

// What the test store was asked to do, and how it answers.
struct TestStore {
  // answers
  bool fail_open = false;
  // Any value other than 0 makes the matching test function fail and set api_error; the value
  // itself is handed back unchanged.
  int16_t write_result = 0;
  int16_t close_result = 0;
  uint32_t number_on_open = 0;   // set as highest_message by open_message
  uint32_t number_on_write = 0;  // and by write_message, when not 0
  uint32_t number_on_close = 0;  // and by close_message, when not 0
  // record
  int open_calls = 0, write_calls = 0, close_calls = 0;
  uint16_t open_mode = 99;
  // The 99s are start values that differ from the 0 the tests expect, so a call that was never
  // made cannot pass for one made with the right arguments.
  uint32_t open_number = 99;
  uint16_t append = 99;
  bool header_given = false;
  MessageHeader header;
  std::string text, control;
  uint32_t text_length = 0, total_length = 0, control_length = 0;
  MessageHandle message;
};

// The operation table holds plain function pointers with no room for context, so the functions
// below reach the running test's TestStore through this pointer. It is valid from SetUp to
// TearDown and null outside that span.
TestStore* store = nullptr;

// Records the request, then either fails with ERR_NO_MEMORY and no handle, or hands out the one
// message inside the TestStore. Unlike the write and close functions it sets highest_message even
// when the configured number is 0, which wipes out what an earlier call left in the area.
MessageHandle* test_open_message(AreaHandle* area, uint16_t mode,
                                 uint32_t number) {
  ++store->open_calls;
  store->open_mode = mode;
  store->open_number = number;
  if (store->fail_open) {
    api_error = ERR_NO_MEMORY;
    return nullptr;
  }
  area->highest_message = store->number_on_open;
  // The write and close functions receive no area, so they find it through this link when they
  // raise highest_message.
  store->message.area = area;
  return &store->message;
}

// Copies header, text and control out of the caller's buffers, so the test can look at them after
// store_message has returned. The lengths are recorded as passed, apart from the strings cut by
// them. The number is raised before the result is looked at, so a failing write can still have
// moved highest_message.
int16_t test_write_message(MessageHandle* message, uint16_t append,
                           const MessageHeader* header, const char* text,
                           uint32_t text_length, uint32_t total_length,
                           uint32_t control_length, const char* control) {
  ++store->write_calls;
  EXPECT_EQ(message, &store->message);
  store->append = append;
  store->header_given = header != nullptr;
  if (header) store->header = *header;
  if (text) store->text.assign(text, text_length);
  if (control) store->control.assign(control, control_length);
  store->text_length = text_length;
  store->total_length = total_length;
  store->control_length = control_length;
  if (store->number_on_write != 0) {
    message->area->highest_message = store->number_on_write;
  }
  if (store->write_result != 0) {
    // Both are set because the error line is expected to end in the system's own words: with
    // ENOSPC recorded the test sees "No space left on device".
    api_error = ERR_NO_SPACE;
    set_file_error(ENOSPC);
  }
  return store->write_result;
}

// Counts the call and may move the number once more, which stands for a store that settles the
// final number at close. A failure sets api_error alone, leaving no system error to report.
int16_t test_close_message(MessageHandle* message) {
  EXPECT_EQ(message, &store->message);
  ++store->close_calls;
  if (store->number_on_close != 0) {
    message->area->highest_message = store->number_on_close;
  }
  if (store->close_result != 0) api_error = ERR_BAD_FILE;  // no errno
  return store->close_result;
}

// Gives each test its own area whose operation table leads to the functions above, so
// store_message runs without a real message base. Tests set the answers in test_store, build a
// Composition with compose(), call store_message and compare the record.
class StoreMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    store = &test_store;
    operations.open_message = test_open_message;
    operations.write_message = test_write_message;
    operations.close_message = test_close_message;
    area.magic[0] = AREA_MAGIC_0;
    area.magic[1] = AREA_MAGIC_1;
    area.operations = &operations;
    // Stays 5 just when the open fails; a successful test_open_message replaces it with
    // number_on_open.
    area.highest_message = 5;
  }
  // test_store dies with the fixture, so the pointer must not outlive it.
  void TearDown() override { store = nullptr; }

  // The composition the driver would hand over, built by the same steps.
  Composition compose(const std::vector<std::string>& options) {
    Composition composition = fresh_composition();
    // A fixed clock makes the MSGID serial predictable: 0x2A0B1C3D appears as 2a0b1c3d in the
    // expected control text.
    composition.clock = [] { return static_cast<int64_t>(0x2A0B1C3D); };
    // The order matters: options fill the fields that the later steps check and build on. EXPECT
    // is used since ASSERT cannot return from a function that yields a value.
    EXPECT_TRUE(testing::apply_options(composition, options));
    EXPECT_TRUE(check_required_fields(composition));
    append_tear_and_origin(composition);
    EXPECT_TRUE(build_control_info(composition));
    return composition;
  }

  std::vector<std::string> standard_options() {
    // CR LF line ends on purpose: the stored text is expected to hold a bare CR for each,
    // "a\rb\rc\r".
    const std::string contents = dir.write("abc.txt", "a\r\nb\r\nc\r\n");
    return {"-F",
            "Ann Smith",
            "-T",
            "Bob",
            "-J",
            "Greetings",
            "-S2:250/10",
            "-R1:100/5.2",
            "-P",
            "-K",
            "-C" + contents,
            "-Dc:\\fido\\net"};
  }

  TempDir dir;
  TestStore test_store;
  // Value-initialised, so a slot SetUp does not fill holds no stray address.
  AreaOperations operations{};
  AreaHandle area;
};

TEST_F(StoreMessage, HandsHeaderTextAndControlInOneWrite) {
  // The expected "TZUTC: 0000" depends on the local zone, so it is pinned before compose() builds
  // the control text.
  ScopedTimeZone utc("UTC");
  Composition composition = compose(standard_options());
  test_store.number_on_open = 6;  // a *.MSG store numbers on create
  EXPECT_EQ(store_message(composition, &area), 0);

  EXPECT_EQ(test_store.open_calls, 1);
  EXPECT_EQ(test_store.open_mode, OPEN_CREATE);
  EXPECT_EQ(test_store.open_number, 0u);
  EXPECT_EQ(test_store.write_calls, 1);
  EXPECT_EQ(test_store.close_calls, 1);
  EXPECT_EQ(test_store.append, 0);

  ASSERT_TRUE(test_store.header_given);
  const MessageHeader& header = test_store.header;
  // -P and -K account for PRIVATE and KILL; LOCAL is there without an option asking for it.
  EXPECT_EQ(header.attributes, ATTR_LOCAL | ATTR_PRIVATE | ATTR_KILL);
  EXPECT_EQ(field_text(header.from), "Ann Smith");
  EXPECT_EQ(field_text(header.to), "Bob");
  EXPECT_EQ(field_text(header.subject), "Greetings");
  EXPECT_EQ(header.origin.zone, 2);
  EXPECT_EQ(header.origin.net, 250);
  EXPECT_EQ(header.origin.node, 10);
  EXPECT_EQ(header.destination.zone, 1);
  EXPECT_EQ(header.destination.net, 100);
  EXPECT_EQ(header.destination.node, 5);
  EXPECT_EQ(header.destination.point, 2);
  EXPECT_NE(header.date_written.date, 0);
  EXPECT_EQ(header.date_written.date, header.date_arrived.date);
  EXPECT_EQ(header.date_written.time, header.date_arrived.time);
  EXPECT_EQ(field_text(header.date_text).size(), 19u);

  // An empty line separates the contents from the tear line. The origin falls back to "Unknown" as
  // no option names one, and the address gains ".0" because -S gave no point.
  const std::string text =
      "a\rb\rc\r\r--- Quillet v2.3\r * Origin: Unknown (2:250/10.0)\r";
  EXPECT_EQ(test_store.text, text);
  EXPECT_EQ(test_store.text_length, text.size());
  EXPECT_EQ(test_store.total_length, text.size());
  // INTL names the destination first and then the origin, both without a point: 1:100/5.2 appears
  // as 1:100/5, and the point 2 is checked through the header instead.
  const std::string control =
      "\x01INTL 1:100/5 2:250/10\x01MSGID: 2:250/10.0 2a0b1c3d"
      "\x01TZUTC: 0000";
  EXPECT_EQ(test_store.control, control);
  EXPECT_EQ(test_store.control_length, control.size());

  EXPECT_EQ(composition.output, "C:\\FIDO\\NET => 6\n");
}

TEST_F(StoreMessage, NumberIsReadAfterTheWrite) {
  // The last number that was set wins. The large values guard the width: 65536 would become 0 in
  // 16 bits, and 4000000000 would print as -294967296 if taken as a signed 32-bit number.
  struct NumberCase {
    uint32_t on_open, on_write, on_close;
    const char* line;
  };
  const NumberCase cases[] = {
      {6, 0, 0, "AREA => 6\n"},  // *.MSG: the candidate open_message listed
      {6, 0, 7, "AREA => 7\n"},  // *.MSG: moved on at close, 6 was taken
      {5, 6, 0, "AREA => 6\n"},  // Squish: raised by write_message
      {32768, 0, 0, "AREA => 32768\n"},  // no 16-bit sign
      {1, 65536, 0, "AREA => 65536\n"},
      {0, 4000000000u, 0, "AREA => 4000000000\n"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.line);
    Composition composition =
        compose({"-C" + dir.write("t.txt", "t\n"), "-Darea"});
    // All three are set on each round, since test_store is shared by the cases and a leftover
    // number would leak into the next one.
    test_store.number_on_open = c.on_open;
    test_store.number_on_write = c.on_write;
    test_store.number_on_close = c.on_close;
    EXPECT_EQ(store_message(composition, &area), 0);
    EXPECT_EQ(composition.output, c.line);
  }
}

TEST_F(StoreMessage, LargeTextPassesWithFullLengths) {
  // 70000 does not fit in 16 bits; a length cut to that width would arrive as 4464 plus the lines
  // added at the end.
  const std::string big(70000, 'x');
  Composition composition = compose({"-C" + dir.write("big.txt", big), "-Da"});
  test_store.number_on_open = 2;
  EXPECT_EQ(store_message(composition, &area), 0);
  EXPECT_EQ(test_store.text_length, test_store.text.size());
  EXPECT_GT(test_store.text_length, 70000u);
  // The file has no line end, so the 70001st byte is the CR added after the contents.
  EXPECT_EQ(test_store.text.substr(0, 70001), big + "\r");
}

TEST_F(StoreMessage, FailedWriteEndsWithStatusOne) {
  Composition composition = compose(standard_options());
  test_store.number_on_open = 6;
  test_store.write_result = -1;
  // The open already gave number 6, yet the output compared below must hold the error alone and no
  // "=> 6" line.
  EXPECT_EQ(store_message(composition, &area), 1);
  // The cause follows the text on the same line: the system's, when a
  // system call failed.
  EXPECT_EQ(composition.output,
            "\a\a\nERROR: in writing message. - No space left on device\n");
  EXPECT_EQ(test_store.close_calls, 1);  // the message is still closed
}

// The write succeeds here and close alone fails; the message must still count as not stored, with
// the same error text as a failed write.
TEST_F(StoreMessage, FailedCloseIsAFailedWrite) {
  Composition composition = compose(standard_options());
  test_store.number_on_open = 6;
  test_store.close_result = -1;
  EXPECT_EQ(store_message(composition, &area), 1);
  // A file error without a failed system call: the area's records.
  EXPECT_EQ(composition.output,
            "\a\a\nERROR: in writing message. - the area's files are "
            "damaged\n");
  EXPECT_EQ(test_store.close_calls, 1);
}

TEST_F(StoreMessage, QuietPrintsNoSuccessLine) {
  Composition composition = compose(standard_options());
  // Set after compose(), so the test covers what store_message prints and not how the option is
  // read.
  composition.quiet = true;
  test_store.number_on_open = 6;
  EXPECT_EQ(store_message(composition, &area), 0);
  EXPECT_EQ(test_store.write_calls, 1);
  EXPECT_EQ(composition.output, "");
}

// Without a handle there is nothing to write or close, so both counts stay 0. The error shows the
// area as it was typed, while the success line shows it in upper case.
TEST_F(StoreMessage, MessageThatCannotBeCreated) {
  Composition composition = compose(standard_options());
  test_store.fail_open = true;
  EXPECT_EQ(store_message(composition, &area), 1);
  EXPECT_EQ(composition.output,
            "\a\a\nERROR: cannot write to output message in area "
            "c:\\fido\\net - out of memory\n");
  EXPECT_EQ(test_store.write_calls, 0);
  EXPECT_EQ(test_store.close_calls, 0);
}

TEST(RunComposer, NoArgumentsShowsUsage) {
  Composition composition;
  composition.serial_source = testing::clock_serial_for_tests;
  const char* argv[] = {"quillet", nullptr};
  EXPECT_EQ(run_composer(composition, 1, argv), 1);
  EXPECT_EQ(composition.error_output, banner_text());
  EXPECT_EQ(composition.output, usage_text());
}

TEST(RunComposer, AreaThatDoesNotExist) {
  TempDir dir;
  const std::string contents = dir.write("c.txt", "hello\n");
  const std::string area = dir.file("no_such_area");
  Composition composition;
  composition.serial_source = testing::clock_serial_for_tests;
  // argv keeps bare pointers into these strings, so they need names and must live until
  // run_composer returns.
  const std::string c_option = "-C" + contents;
  const std::string d_option = "-D" + area;
  const char* argv[] = {"quillet", c_option.c_str(), d_option.c_str(), nullptr};
  EXPECT_EQ(run_composer(composition, 3, argv), 1);
  EXPECT_EQ(composition.output,
            "WARNING: no sending address (-S); the MSGID names 0:0/0.0\n"
            "\a\a\nERROR: cannot open area - " + area +
                " (type 129) - No such file or directory\n");
}

// What the long options that end the run print, with their statuses; the
// banner stays on standard error unless --quiet came first.
TEST(RunComposer, LongOptionsThatEndTheRun) {
  // Each row runs the whole program once. The rows with --quiet show that it silences the banner
  // but not the version text or an error, and the row starting with -K shows that valid options
  // before an unknown one do not hide it.
  const struct {
    std::vector<const char*> args;
    int status;
    std::string output;
    bool banner;
  } cases[] = {
      {{"--help"}, 0, long_help_text(), true},
      {{"--version"},
       0,
       std::string("quillet 2.3\nquillet-msgbase ") + library_version() + "\n",
       true},
      {{"--quiet", "--version"},
       0,
       std::string("quillet 2.3\nquillet-msgbase ") + library_version() + "\n",
       false},
      {{"-K", "--charset=CP866", "--colour"},
       1,
       "\a\a\nERROR: unknown option --colour\n",
       true},
      {{"--quiet=yes"}, 1, "\a\a\nERROR: unknown option --quiet=yes\n", true},
      {{"--charset"}, 1, "\a\a\nERROR: missing value for option --charset\n",
       true},
      {{"--charset", "KOI7"}, 1, "\a\a\nERROR: unknown charset - KOI7\n", true},
      {{"--charset=CP866//IGNORE"},
       1,
       "\a\a\nERROR: unknown charset - CP866//IGNORE\n",
       true},
      {{"--quiet", "-Xmissing.cfg"},
       1,
       "\a\aERROR: cannot open config file - missing.cfg - for reading - "
       "No such file or directory\n",
       false},
  };
  for (const auto& c : cases) {
    // Names the first argument alone, so the rows that begin with --quiet share a trace, as do the
    // two with a bare --charset.
    SCOPED_TRACE(c.args[0]);
    std::vector<const char*> argv{"quillet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(nullptr);
    Composition composition;
    composition.serial_source = testing::clock_serial_for_tests;
    // The count leaves out the closing null pointer, as main() would receive it.
    EXPECT_EQ(run_composer(composition, static_cast<int>(argv.size() - 1),
                           argv.data()),
              c.status);
    EXPECT_EQ(composition.output, c.output);
    EXPECT_EQ(composition.error_output, c.banner ? banner_text() : "");
  }
}

TEST(RunComposer, HelpListsEveryLongOptionAfterTheUsageScreen) {
  const std::string help = long_help_text();
  // ASSERT, because the substr below throws if the help is shorter than the usage screen.
  // Searching the remainder keeps an option mentioned in the usage screen from counting as listed.
  ASSERT_EQ(help.compare(0, usage_text().size(), usage_text()), 0);
  const std::string rest = help.substr(usage_text().size());
  for (const char* option : {"\t--charset NAME ", "\t--help ", "\t--quiet ",
                             "\t--reply \"ADDRESS SERIAL\" ", "\t--version "}) {
    EXPECT_NE(rest.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace quillet
