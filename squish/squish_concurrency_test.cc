// Sixteen processes posting into one area at once, with and without a
// message limit. Afterwards the area must hold exactly the messages
// expected, each whole and readable, with the chains, the index and the
// counters in agreement.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/msgbase.h"
#include "squish/squish_area.h"
#include "squish/squish_format.h"
#include "squish/squish_test_support.h"

namespace quillet::squish_test {
namespace {

constexpr int WRITERS = 16;
constexpr int POSTS = 250;

std::string subject_of(int writer, int post) {
  return "w" + std::to_string(writer) + " p" + std::to_string(post);
}

std::string control_of(int writer, int post) {
  return "\x01MSGID: 2:250/" + std::to_string(writer) + " " +
         std::to_string(post);
}

// Lengths vary, so that purged frames are reused and joined.
std::string text_of(int writer, int post) {
  const size_t length = 10 + (writer * 7919u + post * 104729u) % 3000;
  std::string text = subject_of(writer, post) + "\r";
  while (text.size() < length) {
    text += static_cast<char>('a' + (text.size() + writer + post) % 26);
  }
  text.resize(length);
  return text;
}

int post_one(AreaHandle* area, int writer, int post) {
  MessageHandle* m = area->operations->open_message(area, OPEN_CREATE, 0);
  if (m == nullptr) return -1;
  const MessageHeader header =
      header_to(("Writer " + std::to_string(writer)).c_str(),
                subject_of(writer, post).c_str());
  const std::string text = text_of(writer, post);
  const std::string control = control_of(writer, post);
  const int result = area->operations->write_message(
      m, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
      static_cast<uint32_t>(text.size()),
      static_cast<uint32_t>(control.size()), control.c_str());
  area->operations->close_message(m);
  return result;
}

// Even writers open the area for every post, as the program does; odd ones
// keep it open for all of theirs, so that each post must refresh what it
// knows of the area.
int run_writer(const std::string& name, int writer) {
  AreaHandle* area = nullptr;
  for (int post = 0; post < POSTS; ++post) {
    if (area == nullptr) {
      area = area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
      if (area == nullptr) return 2;
    }
    if (post_one(area, writer, post) != 0) {
      std::fprintf(stderr, "writer %d post %d: api_error %u\n", writer, post,
                   api_error);
      return 3;
    }
    if (writer % 2 == 0) {
      if (area->operations->close_area(area) != 0) return 4;
      area = nullptr;
    }
  }
  if (area != nullptr && area->operations->close_area(area) != 0) return 4;
  return 0;
}

void run_writers(const std::string& name) {
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int writer = 0; writer < WRITERS; ++writer) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(start[1]);
      char c;
      if (read(start[0], &c, 1) != 0) _exit(1);  // all go when it closes
      _exit(run_writer(name, writer));
    }
    children.push_back(child);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "writer killed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "writer failed";
  }
}

// Reads every message back through the interface and checks it whole.
// Returns the (writer, post) pairs in message order.
std::vector<std::pair<int, int>> read_all(const std::string& name) {
  std::vector<std::pair<int, int>> found;
  AreaHandle* area = area_open(name.c_str(), AREA_OPEN_EXISTING, AREA_SQUISH);
  EXPECT_NE(area, nullptr);
  if (area == nullptr) return found;
  const AreaOperations& ops = *area->operations;
  for (uint32_t n = 1; n <= area->message_count; ++n) {
    MessageHandle* m = ops.open_message(area, OPEN_READ, NUMBER_NEXT);
    if (m == nullptr) {
      ADD_FAILURE() << "message " << n << " does not open";
      break;
    }
    MessageHeader header;
    std::vector<char> text(ops.get_text_length(m) + 1);
    std::vector<char> control(ops.get_control_length(m) + 1);
    const uint32_t got = ops.read_message(
        m, &header, 0, static_cast<uint32_t>(text.size() - 1), text.data(),
        static_cast<uint32_t>(control.size() - 1), control.data());
    int writer = -1;
    int post = -1;
    if (std::sscanf(header.subject, "w%d p%d", &writer, &post) != 2) {
      ADD_FAILURE() << "message " << n << " has subject " << header.subject;
    } else {
      EXPECT_EQ(std::string(text.data(), got), text_of(writer, post))
          << "message " << n;
      EXPECT_EQ(std::string(control.data(), control.size() - 1),
                control_of(writer, post));
      EXPECT_EQ(std::string(header.to), "Writer " + std::to_string(writer));
      found.push_back({writer, post});
    }
    ops.close_message(m);
  }
  EXPECT_EQ(ops.close_area(area), 0);
  return found;
}

void check_area(const std::string& name, uint32_t expected, uint32_t first_uid) {
  ASSERT_EQ(area_faults(name), "");
  const SquishBaseHeader base = base_of(read_bytes(name + ".sqd"));
  ASSERT_EQ(base.message_count, expected);
  // Every post got the next UID under the lock; a purge takes the oldest.
  const std::vector<IndexRecord> index = index_of(read_bytes(name + ".sqi"));
  for (uint32_t i = 0; i < expected; ++i) {
    ASSERT_EQ(index[i].message_uid, first_uid + i) << "record " << i;
  }
  EXPECT_EQ(base.next_uid, WRITERS * POSTS + 1u);

  const std::vector<std::pair<int, int>> found = read_all(name);
  EXPECT_EQ(found.size(), expected);
  const std::set<std::pair<int, int>> unique(found.begin(), found.end());
  EXPECT_EQ(unique.size(), found.size()) << "a message stored twice";
  // Each writer's posts keep their order.
  std::vector<int> last(WRITERS, -1);
  for (const auto& [writer, post] : found) {
    EXPECT_GT(post, last[writer]) << "writer " << writer;
    last[writer] = post;
  }
  // Without a purge, every writer's last post is there.
  if (expected == WRITERS * POSTS) {
    for (int writer = 0; writer < WRITERS; ++writer) {
      EXPECT_EQ(last[writer], POSTS - 1);
    }
  }
}

TEST(SquishConcurrency, SixteenWritersAtOnce) {
  TempDir dir;
  const std::string name = dir.file("area");
  AreaHandle* area = area_open(name.c_str(), AREA_CREATE, AREA_SQUISH);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->operations->close_area(area), 0);
  run_writers(name);
  check_area(name, WRITERS * POSTS, 1);
}

TEST(SquishConcurrency, SixteenWritersAtOnceUnderAMessageLimit) {
  TempDir dir;
  const std::string name = dir.file("area");
  AreaHandle* area = area_open(name.c_str(), AREA_CREATE, AREA_SQUISH);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->operations->close_area(area), 0);
  std::vector<uint8_t> data = read_bytes(name + ".sqd");
  SquishBaseHeader header = base_of(data);
  header.message_limit = 1000;
  encode_base_header(header, data.data());
  write_bytes(name + ".sqd", data);
  run_writers(name);
  check_area(name, 1000, WRITERS * POSTS - 1000 + 1);
  EXPECT_EQ(base_of(read_bytes(name + ".sqd")).message_limit, 1000u);
}

}  // namespace
}  // namespace quillet::squish_test
