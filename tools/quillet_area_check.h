// The format checks behind quillet-area check. They read the stores' files
// directly, through the stores' own record decoders, so that they see what
// the operations would refuse or hide.
#ifndef QUILLET_TOOLS_QUILLET_AREA_CHECK_H_
#define QUILLET_TOOLS_QUILLET_AREA_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/file_services.h"

namespace quillet {

// Each returns EXIT_OK after looking (the problems found, if any, are
// appended), or EXIT_NO_AREA with a reason in `error` when the area's files
// cannot be opened at all.
int check_squish_area(const std::string& name,
                      std::vector<std::string>& problems, std::string& error);
int check_msg_area(const std::string& directory, bool echo,
                   std::vector<std::string>& problems, std::string& error);
int check_jam_area(const std::string& name, bool echo,
                   std::vector<std::string>& problems, std::string& error);

// Reads exactly count bytes at offset; false on a short read or an error.
bool read_exactly(FileHandle file, uint64_t offset, void* buffer,
                  size_t count);

// "0x" and eight hexadecimal digits.
std::string hex32(uint32_t value);

}  // namespace quillet

#endif  // QUILLET_TOOLS_QUILLET_AREA_CHECK_H_
