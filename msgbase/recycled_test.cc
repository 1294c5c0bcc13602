#include "msgbase/recycled.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

namespace quillet {
namespace {

struct Small : Recycled<Small> {
  virtual ~Small() = default;
  char bytes[24];
};

// Shares Small's block only when it is of the same size.
struct Large : Small {
  char more[200];
};

// A type of its own, so that its block is what its test left.
struct Shared : Recycled<Shared> {
  char bytes[40];
};

// The block released last in a thread serves the next object of its size
// made there, and never one of another size; every object has room for
// all of its bytes (which the sanitizer build checks as they are filled).
TEST(RecycledTest, TheLastBlockServesTheNextObjectOfItsSizeOnly) {
  std::unique_ptr<Small> first = std::make_unique<Small>();
  const void* kept = first.get();
  first.reset();
  std::unique_ptr<Small> again = std::make_unique<Small>();
  EXPECT_EQ(static_cast<const void*>(again.get()), kept);
  std::memset(again->bytes, 'a', sizeof again->bytes);
  again.reset();  // kept again

  // Released through the base: the block of a Large has Large's size.
  std::unique_ptr<Small> large = std::make_unique<Large>();
  EXPECT_NE(static_cast<const void*>(large.get()), kept);
  std::memset(static_cast<Large&>(*large).more, 'b', sizeof(Large::more));
  std::unique_ptr<Small> small = std::make_unique<Small>();
  EXPECT_EQ(static_cast<const void*>(small.get()), kept);
  const void* large_block = large.get();
  large.reset();  // kept: the slot was free again
  std::unique_ptr<Small> next_large = std::make_unique<Large>();
  EXPECT_EQ(static_cast<const void*>(next_large.get()), large_block);
  std::memset(static_cast<Large&>(*next_large).more, 'c', sizeof(Large::more));
}

// Each thread keeps its own block and gives it back when it ends (the
// sanitizer build reports a block that is not); an object made in one
// thread may be released in another.
TEST(RecycledTest, ThreadsKeepTheirOwnBlocks) {
  std::unique_ptr<Shared> from_main = std::make_unique<Shared>();
  std::unique_ptr<Shared> released = std::make_unique<Shared>();
  const void* main_block = released.get();
  released.reset();  // kept by this thread
  const void* worker_first = nullptr;
  const void* worker_again = nullptr;
  std::thread worker([&] {
    std::unique_ptr<Shared> mine = std::make_unique<Shared>();
    worker_first = mine.get();
    mine.reset();       // kept by the worker
    from_main.reset();  // the worker's slot is taken: back to the allocator
    std::unique_ptr<Shared> again = std::make_unique<Shared>();
    worker_again = again.get();
    again.reset();  // kept until the worker ends
  });
  worker.join();
  EXPECT_NE(worker_first, main_block);
  EXPECT_EQ(worker_again, worker_first);
  std::unique_ptr<Shared> mine = std::make_unique<Shared>();
  EXPECT_EQ(static_cast<const void*>(mine.get()), main_block);
}

}  // namespace
}  // namespace quillet
