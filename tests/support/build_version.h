// The version this build gives the binary, as version.txt holds it (written
// with base/version.h at every build). Read when the test runs, so a new
// commit recompiles no test.
#pragma once

#include <fstream>
#include <string>

namespace test_support {

inline std::string buildVersion() {
  std::ifstream in(TALLYBOT_VERSION_FILE);
  std::string version;
  std::getline(in, version);
  return version;
}

}  // namespace test_support
