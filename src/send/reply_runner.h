// Runs replies as jobs, not threads: one thread drives every post of the
// process through one libcurl multi handle, so connections are pooled and
// reused across replies, and thousands of queued replies cost memory only.
//
// At most `maxTransfers` posts run at once; the others wait in our own FIFO
// list and join libcurl only when a slot frees up. libcurl counts the time a
// transfer waits inside it (for a connection slot, say) toward the transfer's
// 10-s limit, so the limit starts when a job leaves our list, never before.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "send/send_types.h"

namespace tallybot {

struct ReplyRunnerOptions {
  SendEndpoint endpoint;
  std::string token;  // sent as the "Token" header, unchanged
  // Unset: the process's own (HTTPS_PROXY / NO_PROXY, SSL_CERT_FILE / SSL_CERT_DIR).
  std::optional<net::ProxyEnvironment> proxy;
  std::optional<net::TrustStore> trust;
  std::size_t maxTransfers = 64;
};

class ReplyRunner {
 public:
  using Done = std::function<void(Status)>;

  explicit ReplyRunner(ReplyRunnerOptions options);
  // Waits for every submitted job, then ends the thread.
  ~ReplyRunner();
  ReplyRunner(const ReplyRunner&) = delete;
  ReplyRunner& operator=(const ReplyRunner&) = delete;

  // Queues one post; never blocks on the network. `done` is called exactly
  // once, on the runner's thread, with no error when the service accepted the
  // message and otherwise the error text. It must be quick and must not call
  // drain() or sendMessageToChat().
  void submit(ReplyJob job, Done done);

  // Returns when every job submitted so far has finished.
  void drain();

  // Waits until every submitted job has finished or `deadline` passes; then
  // abandons what is left (their `done` callbacks are dropped, not called)
  // and returns how many were abandoned (0 when all finished). No callback
  // runs after it returns. After it, submit() drops its job.
  std::size_t drainUntil(std::chrono::steady_clock::time_point deadline);

  // Jobs submitted and not yet finished (queued and in flight). Thread-safe.
  std::size_t waiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallybot
