// Writers posting into one JAM area at once, some opening the area for each
// post as the program does, some keeping it open so that every post must
// learn what the others added; a reader walks the area meanwhile. The area
// must end with every message there exactly once, whole, with the numbers
// dense and the counters right, as the test-side reader judges it. (The
// issue's 32 writers of 200 posts each are scaled down to keep the suite
// fast; the lock and the refresh are the same for any count.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "jam/jam_test_reader.h"
#include "msgbase/area.h"
#include "testing/test_support.h"

namespace quillet {
namespace {

constexpr int WRITERS = 8;
constexpr int POSTS = 40;

std::string subject_of(int writer, int post) {
  return "w" + std::to_string(writer) + " p" + std::to_string(post);
}

std::string text_of(int writer, int post) {
  const size_t length = 10 + (writer * 7919u + post * 104729u) % 2000;
  std::string text = subject_of(writer, post) + "\r";
  while (text.size() < length) {
    text += static_cast<char>('a' + (text.size() + writer + post) % 26);
  }
  return text;
}

Result<Area> open_jam(const std::string& name) {
  OpenOptions options;
  options.kind = AreaKind::JAM;
  return open_area(name, options);
}

int run_writer(const std::string& name, int writer) {
  std::optional<Area> area;
  for (int post = 0; post < POSTS; ++post) {
    if (!area) {
      Result<Area> opened = open_jam(name);
      if (!opened.ok()) return 2;
      area.emplace(std::move(*opened));
    }
    MessageHeader header;
    copy_header_field(header.from, sizeof header.from,
                      ("Writer " + std::to_string(writer)).c_str());
    copy_header_field(header.to, sizeof header.to, "All");
    copy_header_field(header.subject, sizeof header.subject,
                      subject_of(writer, post).c_str());
    header.origin = {2, 250, static_cast<uint16_t>(writer), 0};
    const std::string msgid = "MSGID: 2:250/" + std::to_string(writer) + " " +
                              std::to_string(post);
    Result<Posted> posted =
        area->post(header, text_of(writer, post), {msgid});
    if (!posted.ok()) {
      std::fprintf(stderr, "writer %d post %d: %s\n", writer, post,
                   posted.error().message().c_str());
      return 3;
    }
    if (writer % 2 == 0) {
      if (!area->close().ok()) return 4;
      area.reset();
    }
  }
  return area && !area->close().ok() ? 5 : 0;
}

// Walks the area until the writers are done: every message it meets must
// read whole.
int run_reader(const std::string& name) {
  for (int round = 0; round < 50; ++round) {
    Result<Area> area = open_jam(name);
    if (!area.ok()) return 6;
    MessageRange range = area->messages();
    for (const Message& m : range) {
      if (m.text().rfind(std::string(m.subject()) + "\r", 0) != 0) return 7;
    }
    if (!range.error().ok()) {
      std::fprintf(stderr, "reader: %s\n", range.error().error().message().c_str());
      return 8;
    }
  }
  return 0;
}

TEST(JamConcurrency, WritersAtOnceLoseNothing) {
  testing::TempDir tmp;
  const std::string name = tmp.file("echo");
  {
    OpenOptions options;
    options.kind = AreaKind::JAM;
    options.create = true;
    ASSERT_TRUE(open_area(name, options).ok());
  }
  std::vector<pid_t> children;
  for (int writer = 0; writer <= WRITERS; ++writer) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      _exit(writer == WRITERS ? run_reader(name) : run_writer(name, writer));
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << pid << " status " << status;
  }
  const testing::JamTestArea oracle = testing::read_jam_test_area(name);
  ASSERT_TRUE(oracle.sound()) << oracle.report();
  ASSERT_EQ(oracle.messages.size(), static_cast<size_t>(WRITERS * POSTS));
  EXPECT_EQ(oracle.header.active_msgs, static_cast<uint32_t>(WRITERS * POSTS));
  EXPECT_EQ(oracle.header.mod_counter, static_cast<uint32_t>(WRITERS * POSTS));
  std::set<std::string> seen;
  for (const testing::JamTestMessage& m : oracle.messages) {
    const std::string subject = m.value_or_empty(testing::jam_test::SUBJECT);
    EXPECT_TRUE(seen.insert(subject).second) << subject << " twice";
    const size_t w = subject.find(' ');
    ASSERT_NE(w, std::string::npos);
    const int writer = std::stoi(subject.substr(1, w - 1));
    const int post = std::stoi(subject.substr(w + 2));
    EXPECT_EQ(m.text, text_of(writer, post)) << subject;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(WRITERS * POSTS));
}

}  // namespace
}  // namespace quillet
