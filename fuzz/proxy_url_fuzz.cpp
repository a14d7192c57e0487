// HTTPS_PROXY as the environment may hold it.
#include "fuzz_target.h"
#include "net/proxy.h"

TALLYBOT_FUZZ_TARGET(proxy_url) {
  using namespace tallybot;
  auto proxy = net::parseProxyUrl(data);
  // A refused input ends the run as a pass; the checks below bind only what parseProxyUrl accepts,
  // whatever bytes data holds.
  if (proxy.ok()) {
    std::string url = proxy->urlWithoutCredentials();
    fuzz::require(!url.empty(), "a parsed proxy has a URL");
    fuzz::require(proxy->hasCredentials || (proxy->username.empty() && proxy->password.empty()),
                  "credentials only when flagged");
  }
}
