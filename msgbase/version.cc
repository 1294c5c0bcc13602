/*
 * Answers with the QUILLET_VERSION seen when this source was compiled.
 */
#include "msgbase/version.h"

namespace quillet {

const char* library_version() { return QUILLET_VERSION; }

}  // namespace quillet
