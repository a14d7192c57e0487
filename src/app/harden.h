// Process-wide settings that must be in place before any thread starts and
// before any library reads the environment: main calls hardenProcess() first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace tallybot {

// Stack size of every thread started afterwards; glibc would otherwise give
// each one the stack limit found at start, however small. Decoding a frame
// nested as deep as the decoders allow (10,000 levels) takes about 3 MiB in a
// release build, several times that with AddressSanitizer. Untouched stack
// costs address space only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kThreadStackSize = 64 * 1024 * 1024;
#else
inline constexpr std::size_t kThreadStackSize = 16 * 1024 * 1024;
#endif

// - No core file: the process holds the account token (RLIMIT_CORE 0, the hard
//   limit too, so nothing in the process can raise it again).
// - No TLS key log: SSLKEYLOGFILE is removed before libcurl's global init
//   could read it.
// - Every later thread gets kThreadStackSize.
// The error names the first setting that could not be made.
[[nodiscard]] Status hardenProcess();

// Raises the soft limit of open descriptors to the hard one (systemd's units
// start with 1024 of 524288), so that a crowd on the metrics port finds room;
// nothing here uses select(). Returns the soft limit in force afterwards: the
// old one if it could not be raised.
std::uint64_t raiseDescriptorLimit();

}  // namespace tallybot
