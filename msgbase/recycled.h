// Memory for objects that are made and released once for every message of
// a walk through an area (an open message and the handle for it): the
// block of the last one released in a thread is kept for the next one made
// there, so that the walk costs no trip through the allocator per message.
#ifndef QUILLET_MSGBASE_RECYCLED_H_
#define QUILLET_MSGBASE_RECYCLED_H_

#include <cstddef>
#include <new>
#include <utility>

namespace quillet {

// A class derives from Recycled<itself> to have its objects' memory kept
// this way; a class derived from it in turn shares the one block when it
// is of the same size.
template <typename T>
class Recycled {
 public:
  static void* operator new(std::size_t size) {
    if (!gone_) {
      Kept& kept = kept_block();
      if (kept.block != nullptr && kept.size == size) {
        return std::exchange(kept.block, nullptr);
      }
    }
    return ::operator new(size);
  }

  static void operator delete(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    if (!gone_) {
      Kept& kept = kept_block();
      if (kept.block == nullptr) {
        kept.block = block;
        kept.size = size;
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  struct Kept {
    void* block = nullptr;
    std::size_t size = 0;
    ~Kept() {
      ::operator delete(block);
      block = nullptr;
      gone_ = true;
    }
  };
  static Kept& kept_block() {
    static thread_local Kept kept;
    return kept;
  }
  // The thread's block was given back at its end: objects released after
  // that (by the destructors of other thread-local or static objects) go
  // straight back to the allocator.
  static inline thread_local bool gone_ = false;
};

}  // namespace quillet

#endif  // QUILLET_MSGBASE_RECYCLED_H_
