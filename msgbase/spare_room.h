// Room for objects that are made and dropped one after another: a run of
// posts opens, writes and closes one message after the other, and each
// message is an object of the store's and a handle of the façade's. The
// room of the last one dropped on a thread is kept and serves the next one
// made there, so that such a run does not go to the allocator twice per
// message. A class takes it up with
//
//   static void* operator new(size_t size) { return SpareRoom<T>::take(size); }
//   static void operator delete(void* room, size_t size) {
//     SpareRoom<T>::give(room, size);
//   }
#ifndef QUILLET_MSGBASE_SPARE_ROOM_H_
#define QUILLET_MSGBASE_SPARE_ROOM_H_

#include <cstddef>
#include <new>
#include <utility>

namespace quillet {

template <typename T>
class SpareRoom {
 public:
  // Room for an object of size bytes; throws std::bad_alloc as new does.
  static void* take(std::size_t size) {
    if (size == sizeof(T)) {
      if (void* kept = std::exchange(spare().room, nullptr)) return kept;
    }
    return ::operator new(size);
  }
  // Takes back what take gave.
  static void give(void* room, std::size_t size) noexcept {
    if (room == nullptr) return;
    Spare& s = spare();
    if (size == sizeof(T) && s.room == nullptr && !s.ended) {
      s.room = room;
      return;
    }
    ::operator delete(room);
  }

 private:
  // At most one room per thread, given back when the thread ends; an
  // object dropped after that (by a destructor that runs later at exit)
  // goes straight back to the allocator.
  struct Spare {
    void* room = nullptr;
    bool ended = false;
    Spare() = default;
    Spare(const Spare&) = delete;
    Spare& operator=(const Spare&) = delete;
    ~Spare() {
      ::operator delete(room);
      room = nullptr;
      ended = true;
    }
  };
  static Spare& spare() {
    thread_local Spare s;
    return s;
  }
};

}  // namespace quillet

#endif  // QUILLET_MSGBASE_SPARE_ROOM_H_
