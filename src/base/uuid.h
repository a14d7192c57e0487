// Version 4 random UUIDs (RFC 9562) from the kernel's random source.
// When the random source fails the process cannot make ids it can trust:
// it prints a diagnostic to standard error and exits with status 2.
#pragma once

#include <string>

namespace tallybot {

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lower-case.
std::string newUuid();

// The same without its four hyphens: 32 lower-case hex digits.
std::string newUuidHex();

}  // namespace tallybot
