// The fuzz targets' own assertion: a property that fails is a finding, so it
// names itself and aborts, and libFuzzer keeps the input.
#ifndef QUILLET_FUZZ_FUZZ_CHECK_H_
#define QUILLET_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                         \
  do {                                                                \
    if (!(condition)) {                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,     \
                   __LINE__, #condition);                             \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

#endif  // QUILLET_FUZZ_FUZZ_CHECK_H_
