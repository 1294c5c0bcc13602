// MSGID serials that no two posts share.
//
// FTS-0009 asks that no two messages from one address carry the same MSGID
// serial within three years, and duplicate-checking tossers and hubs drop a
// message whose MSGID they have already seen. A serial made from the clock
// alone collides whenever two posts fall into one second, so the serial is
// max(clock seconds, last serial + 1): a post alone in its second keeps the
// clock's value, and only collisions move it on. The last serial lives in a
// small file shared by every program on the machine that posts through this
// library; it is read and replaced under a lock, and made durable before the
// serial is handed out, so that no two posts ever get the same serial and a
// crash never makes it go back.
//
//   uint32_t serial = next_msgid_serial("", current_seconds()).serial;
//   // "MSGID: 2:250/10.0 %08lx"
//
// The serial file holds two records of RECORD_SIZE bytes, one at offset 0 and
// one at SECOND_RECORD_OFFSET (in another disk block, so that a write torn by
// a power loss can damage only the record being written). Each is one line:
//
//   "%016llx %016llx\n"  the last serial handed out, as 64 bits, and its
//                        bitwise complement, which tells a whole record from
//                        a damaged one
//
// An update writes the record that holds no valid value or the smaller one,
// so the other record still holds the value before it, whatever becomes of
// the write; the last serial is the larger valid value. An empty file has
// handed out nothing yet. A file that is not empty but holds no valid record
// is damaged and never trusted to go backwards: the next serial is then
// max(clock, the file's modification time + 1), and both records are
// written anew. The MSGID shows the low 32 bits of the value.
#ifndef QUILLET_MSGBASE_MSGID_SERIAL_H_
#define QUILLET_MSGBASE_MSGID_SERIAL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "msgbase/export.h"

namespace quillet {

inline constexpr size_t SERIAL_RECORD_SIZE = 34;
inline constexpr uint64_t SERIAL_SECOND_RECORD_OFFSET = 4096;

// The environment variable that names the serial file.
inline constexpr char SERIAL_FILE_VARIABLE[] = "QUILLET_SERIAL_FILE";

// How long a post waits for another to finish with the serial file.
inline constexpr int SERIAL_LOCK_WAIT_MS = 30000;

struct MsgidSerial {
  uint32_t serial = 0;     // the eight hexadecimal digits of the MSGID
  bool from_file = false;  // false: no serial file could be used, so the
                           // serial is the clock's low 32 bits
  std::string problem;     // why not, when from_file is false
};

// Where the serial file is: `configured` when it is not empty, else the
// variable QUILLET_SERIAL_FILE, else $XDG_STATE_HOME/quillet/msgid-serial,
// else $HOME/.local/state/quillet/msgid-serial. "" with *problem set when
// none of them is given.
QUILLET_API std::string msgid_serial_path(const std::string& configured,
                                          std::string* problem);

// The serial for a post made at clock value `now`, taken from the serial file
// at `path` (created, with its directories, when missing) and recorded there
// durably before this returns. When the file cannot be used, the serial is
// the clock and `problem` says why.
QUILLET_API MsgidSerial take_msgid_serial(const std::string& path,
                                          int64_t now);

// take_msgid_serial on the file msgid_serial_path names.
QUILLET_API MsgidSerial next_msgid_serial(const std::string& configured,
                                          int64_t now);

}  // namespace quillet

#endif  // QUILLET_MSGBASE_MSGID_SERIAL_H_
