// QUILLET_API marks what the message-base library exports. The library is
// built with hidden symbols (-fvisibility=hidden), so that a program linking
// the shared library sees the interface in the installed headers and nothing
// else: the platform layer, the byte coding and the stores stay private and
// free to change within a major version. The mark is the same for building
// and for using the library, and harmless in the static one.
#ifndef QUILLET_MSGBASE_EXPORT_H_
#define QUILLET_MSGBASE_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define QUILLET_API __attribute__((visibility("default")))
#else
#define QUILLET_API
#endif

#endif  // QUILLET_MSGBASE_EXPORT_H_
