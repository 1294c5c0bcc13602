// The *.MSG store's core: an open area (MsgArea) and an open message
// (MsgMessage), implementing the core interface of msgbase/area_core.h. The
// file layout is in msg_format.h.
//
// Files of the store, one concern each:
//   msg_format.h/.cc    the 190-byte header, file names, the high-water mark
//   msg_area.cc         open and close, the directory scan and the numbers
//   msg_numbers.cc      kill, number and UID lookups, the high-water mark
//   msg_publish.cc      new messages under temporary names, and publishing
//   msg_write.cc        open_message and write
//   msg_read.cc         read and the lengths
#ifndef QUILLET_MSGSTORE_MSG_AREA_H_
#define QUILLET_MSGSTORE_MSG_AREA_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/area_core.h"
#include "msgbase/control_info.h"
#include "msgbase/msgbase.h"  // the open modes, special numbers, FAILED_32
#include "msgstore/msg_format.h"
#include "platform/file.h"

namespace quillet {

class MsgMessage;

// Opens (mode EXISTING) or makes (any other mode: a missing directory is
// made) the area in `path`, a directory.
Result<std::unique_ptr<AreaCore>> open_msg_area(const std::string& path,
                                                OpenMode mode,
                                                const AreaOptions& options);
// Whether `path` is a directory.
bool msg_area_found(Platform& platform, const std::string& path);

// Whether a directory entry's name is one of the store's temporary files.
bool is_temporary_name(const char* name);

class MsgArea : public AreaCore {
 public:
  MsgArea(const std::string& path, const AreaOptions& options);
  ~MsgArea() override;

  AreaKind kind() const override { return AreaKind::MSG; }
  Status close() override;
  Result<std::unique_ptr<MessageCore>> open_message(uint16_t mode,
                                                    uint32_t number) override;
  Status kill(uint32_t number) override;
  // Other programs are kept from this area's numbers by the way each new
  // message is published (a link, which never replaces an existing name),
  // not by a lock.
  Status lock() override { return Status(); }
  Status unlock() override { return Status(); }
  // A message's UID is its number.
  Result<uint32_t> number_to_uid(uint32_t number) override { return number; }
  Result<uint32_t> uid_to_number(uint32_t uid, uint16_t match) override;
  Result<uint32_t> high_water() override;
  Status set_high_water(uint32_t number) override;
  Result<uint32_t> count() override;
  Result<uint32_t> next_number(uint32_t number) override;
  Result<uint32_t> previous_number(uint32_t number) override;

  // Reads the directory again: in a counted area the numbers, message_count
  // and highest_message are rebuilt from it, in an uncounted one
  // highest_message only. On failure the old list stays.
  Status scan();
  // The directory as given, ending in the separator.
  const std::string& base_path() const { return base_path_; }

 private:
  friend class MsgMessage;

  // ---- msg_area.cc: the numbers ----
  Status count_area();  // counts an uncounted area (a full scan)
  bool is_listed(uint32_t number) const;
  void remove_number(uint16_t number);
  void insert_number(uint16_t number);    // once
  void list_new_number(uint16_t number);  // beside an equal one
  void set_count();
  Status write_high_water_message();

  // ---- msg_publish.cc: temporaries ----
  Result<File> create_temporary(std::string& path);
  void heal_temporary(const std::string& name);
  std::string own_prefix();
  uint32_t next_new_number() const;
  bool taken_in_other_case(uint32_t number) const;

  // ---- msg_write.cc ----
  Status resolve_number(uint16_t mode, uint32_t& number);
  Status choose_new_number(uint32_t& number);
  bool number_taken(uint32_t number);
  Result<File> open_existing(uint16_t mode, uint32_t number,
                             std::string& path);

  std::string base_path_;
  // The area's message numbers in ascending order, so that lookups bisect;
  // a number that two files give (7.msg and 007.msg) is there twice. Kept
  // only while the area is counted.
  std::vector<uint16_t> numbers_;
  // Whether numbers and message_count are kept (see AreaOptions::counted).
  bool counted_ = true;
  bool hwm_changed_ = false;  // message 1 is rewritten at close
  uint32_t open_messages_ = 0;
  // Numbers whose file stands in the directory under a name that differs
  // from ours only in case (12.MSG), whatever its size, in ascending order:
  // a new message must not take such a number, or the area would hold two
  // files for it.
  std::vector<uint16_t> case_variants_;
  // Raised by every scan: a new message whose number was listed by an older
  // scan knows that the list has been rebuilt from the directory since.
  uint32_t scans_ = 0;
  // Counts this area's temporary names; with the process id in the name and
  // an exclusive create, no two live writers ever share one.
  uint32_t temporaries_ = 0;
};

class MsgMessage : public MessageCore {
 public:
  ~MsgMessage() override;
  Status close() override;
  Result<uint32_t> read(const ReadRequest& request) override;
  Status write(const WriteRequest& request) override;
  Status set_position(uint32_t position) override {
    text_offset_ = position;
    return Status();
  }
  uint32_t position() const override { return text_offset_; }
  Result<uint32_t> text_length() override;
  Result<uint32_t> control_length() override;
  uint32_t number() const override { return published_ ? number_ : 0; }
  uint32_t uid() const override { return number(); }

  // Whether the control information was learned already (a length query
  // then reads nothing).
  bool control_known() const { return control_length_ != -1; }

  MsgMessage(MsgArea* area, File file, uint32_t number);

 private:
  friend class MsgArea;

  // Whether the message is written under a temporary name (a new message or
  // a replacement) that close publishes.
  bool staged() const { return is_new_ || replaces_; }

  // ---- msg_write.cc ----
  Status write_parts(const WriteRequest& request);
  // ---- msg_read.cc ----
  enum class Learned { YES, NO, NO_MEMORY };
  Result<Learned> learn_control();
  Status read_header(uint8_t image[MSG_HEADER_SIZE]);
  Status load_control_info();
  // ---- msg_publish.cc ----
  Status publish_new();
  Status finish_publishing(uint32_t number, const std::string& name);
  Status publish_replacement();
  void discard();

  MsgArea* area_;
  File file_;
  uint32_t text_offset_ = 0;
  int32_t control_length_ = -1;  // -1 until a read has looked for it
  ControlBuffer control_text_;   // none until a read has found it
  int64_t body_length_ = -1;     // -1 until text_length learns it
  uint32_t leading_kludge_bytes_ = 0;
  uint32_t kludge_bytes_written_ = 0;
  // Nothing was written through the file yet, so it stands at its first
  // byte (reads go by offset and never move it): a header needs no seek.
  bool at_first_byte_ = true;
  // The file's header as the read that learned the control lines found it
  // (that read starts at the file's first byte), for the next header read:
  // a message is listed with one read. A write drops it.
  uint8_t kept_header_[MSG_HEADER_SIZE] = {};
  bool header_kept_ = false;
  int64_t file_length_ = -1;  // as text_length found it, until a write
  uint32_t number_ = 0;
  // A new message is written under a hidden temporary name, which close
  // publishes under the number once the message is whole (or removes, when
  // a write failed or none was made). number_ is the candidate listed by
  // open_message; publishing may have to take a later one.
  bool is_new_ = false;
  // A message created under a given number (a replacement, or the
  // high-water-mark message) is written under a temporary name too, which
  // close renames over the number's file once it is whole, so that a crash
  // leaves the old message or the new one, never a cut one.
  bool replaces_ = false;
  bool was_listed_ = false;  // a replacement's number was listed before it
  bool written_ = false;     // a write on the new message succeeded
  // The temporary name is gone: published, or the new message discarded;
  // no write may follow.
  bool removed_ = false;
  bool published_ = true;     // a staged message: once close has put it in place
  uint32_t listed_at_scan_ = 0;  // MsgArea::scans_ when it was listed
  uint32_t highest_before_ = 0;  // the area's highest number before it
  std::string path_;             // the temporary name of a staged message
};

}  // namespace quillet

#endif  // QUILLET_MSGSTORE_MSG_AREA_H_
