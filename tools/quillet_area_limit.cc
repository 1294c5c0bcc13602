// quillet-area limit: shows or changes a Squish area's message limit and
// purge skip.
#include <cstdio>
#include <string>

#include "tools/quillet_area.h"

namespace quillet {

std::string limit_pair_fault(uint32_t limit, uint32_t skip) {
  if (limits_settable(MessageLimits{limit, skip})) return "";
  if (limit == 0) {
    return "--skip " + std::to_string(skip) +
           " needs a message limit (--limit); without one nothing is purged";
  }
  // The purge keeps the first `skip` messages and deletes the one after
  // them: a limit needs room for those, the one deleted and the new one.
  return "a limit of " + std::to_string(limit) + " with a skip of " +
         std::to_string(skip) +
         " would never purge: --limit must be at least --skip plus 2 "
         "(or 0 for no limit)";
}

int run_limit(const Invocation& invocation) {
  if (invocation.operands.size() != 1) {
    report_error("limit takes exactly one AREA");
    return EXIT_USAGE;
  }
  OpenArea open_area;
  if (int status = open_area.open(invocation); status != EXIT_OK) {
    return status;
  }
  if (!kind_info(open_area.kind).keeps_limit) {
    report_error(open_area.name + " is a " + area_kind_name(open_area.kind) +
                 " area; only Squish areas have a message limit");
    return EXIT_FAILED;
  }
  Area& area = *open_area.area;
  Result<MessageLimits> kept = area.limits();
  if (!kept.ok()) {
    report_error("cannot read the message limit of " + open_area.name + ": " +
                 reason(kept.error()));
    return EXIT_FAILED;
  }
  uint32_t limit = kept->limit;
  uint32_t skip = kept->skip;
  if (!invocation.limit_given && !invocation.skip_given) {
    std::printf("limit %u skip %u\n", limit, skip);
    return open_area.close() ? EXIT_OK : EXIT_FAILED;
  }
  // An option left out keeps its value; only removing the limit also
  // removes the skip, which means nothing without one.
  if (invocation.skip_given) {
    skip = invocation.skip;
  } else if (invocation.limit_given && invocation.limit == 0) {
    skip = 0;
  }
  if (invocation.limit_given) limit = invocation.limit;
  if (std::string fault = limit_pair_fault(limit, skip); !fault.empty()) {
    report_error(fault);
    return EXIT_USAGE;
  }
  if (Status set = area.set_limits(MessageLimits{limit, skip}); !set.ok()) {
    report_error("cannot set the message limit of " + open_area.name + ": " +
                 reason(set.error()));
    return EXIT_FAILED;
  }
  return open_area.close() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace quillet
