// Runs replies as jobs, not threads: one thread drives every post of the
// process through one libcurl multi handle, so connections are pooled and
// reused across replies, and thousands of queued replies cost memory only.
//
// At most `maxTransfers` posts run at once; the others wait in our own queue
// and join libcurl only when a slot frees up. libcurl counts the time a
// transfer waits inside it (for a connection slot, say) toward the transfer's
// time limit, so the limit starts when a job leaves our queue, never before.
//
// The queue (send/reply_admission.h) takes turns between chats (round robin
// over the chats with replies waiting), so one busy chat cannot hold the
// others back, and it holds at most `maxQueued` jobs: beyond that submit()
// waits for room. Nothing is dropped to keep the bound; the wait spreads back
// to whoever feeds submit(). The loop that posts them is reply_runner.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "send/send_types.h"

namespace tallybot {

// A setting without a default: options that leave it out do not compile.
template <class T>
struct Required {
  Required(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  T value;
};

struct ReplyRunnerOptions {
  SendEndpoint endpoint;
  std::string token;  // sent as the "Token" header, unchanged (see setToken)
  // Never read from the process environment here: the caller decides.
  Required<net::ProxyEnvironment> proxy;
  Required<net::TrustStore> trust;
  std::size_t maxTransfers = 64;  // posts running at once
  std::size_t maxQueued = 4096;   // posts waiting for a slot; submit() waits beyond
  // For one post with all its redirects, from the moment it leaves the queue.
  std::chrono::milliseconds requestLimit{10'000};
  // Pooled connections: at most `idleConnections` kept unused, none longer than `idleLifetime`.
  std::size_t idleConnections = 2;
  std::chrono::seconds idleLifetime{90};
};

class ReplyRunner {
 public:
  using Done = std::function<void(Verdict)>;

  // The stop's deadlines and the wait for room follow `clock`; libcurl's own
  // timings (the time limit, the idle lifetime) stay on the machine's clock.
  explicit ReplyRunner(ReplyRunnerOptions options, Clock& clock = realClock());
  // Waits for every submitted job, then ends the thread.
  ~ReplyRunner();
  ReplyRunner(const ReplyRunner&) = delete;
  ReplyRunner& operator=(const ReplyRunner&) = delete;

  // Queues one post; never blocks on the network, but waits while the queue
  // is full. `done` is called exactly once for every job but one given up at
  // the stop: on the runner's thread, with the outcome and no error when the
  // service accepted the message, otherwise the outcome and the error text. A
  // job given up at the stop has no verdict and its `done` is destroyed
  // uncalled: by the time submit() returns for a job it gives up or drops, by
  // the time drainUntil() returns for the jobs it abandons. A caller that must
  // know watches for that (a broken promise, an object that dies unfinished:
  // BotMetrics::watchReply, sendMessageToChat). `done` must be quick and must
  // not call submit() or sendMessageToChat(): the runner's thread is the one
  // that makes room.
  void submit(ReplyJob job, Done done);

  // Posts submitted from now on carry `token`; those submitted before keep
  // the one they were submitted with, however long they wait or run.
  void setToken(std::string token);

  // From `deadline` on, a submit() that waits for room gives its job up (it
  // counts in drainUntil's result) instead of waiting on.
  void giveUpWaitingAt(Clock::SteadyTime deadline);

  // Waits until every submitted job has finished or `deadline` passes; then
  // abandons what is left (their `done` callbacks are dropped, not called),
  // releases every submit() still waiting for room, and returns how many jobs
  // were given up at the stop, those of giveUpWaitingAt included (0 when all
  // finished). No callback runs after it returns. After it, submit() drops
  // its job.
  [[nodiscard]] std::size_t drainUntil(Clock::SteadyTime deadline);

  // Jobs submitted and not yet finished: queued and in flight.
  std::size_t waiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallybot
