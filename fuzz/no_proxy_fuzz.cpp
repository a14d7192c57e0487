// NO_PROXY matching and the whole proxy choice for a host: fields are the
// target host, NO_PROXY and HTTPS_PROXY, separated by NUL bytes.
#include "fuzz_target.h"
#include "net/proxy.h"

TALLYBOT_FUZZ_TARGET(no_proxy) {
  using namespace tallybot;
  auto fields = fuzz::splitFields(data, 3);
  std::string_view host = fields[0];
  std::string_view noProxy = fields.size() > 1 ? fields[1] : std::string_view();
  net::ProxyEnvironment env;
  env.noProxy = std::string(noProxy);
  env.httpsProxy = fields.size() > 2 ? std::string(fields[2]) : std::string("http://127.0.0.1:3128");
  bool excluded = net::excludedByNoProxy(host, noProxy);
  auto choice = net::chooseProxy(host, env);
  if (excluded && choice.ok()) fuzz::require(!choice.value().has_value(), "an excluded host goes direct");
}
