#include "send/reply_runner.h"

#include <curl/curl.h>

#include <algorithm>
#include <cassert>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "base/uuid.h"
#include "send/reply_admission.h"
#include "send/send_codec.h"
#include "send/send_transfer.h"

namespace tallybot {
namespace {

// libcurl's clock: the idle lifetime is libcurl's (CURLOPT_MAXAGE_CONN) and
// the runner sleeps in curl_multi_poll, which no other clock can wake.
using CurlClock = std::chrono::steady_clock;

// How long the runner sleeps in curl_multi_poll when libcurl names no
// deadline; a submit() wakes it earlier.
constexpr int kIdlePollMillis = 60'000;
// The same once a wake-up could not be delivered (see submit()).
constexpr int kUnwakeablePollMillis = 100;

Status initCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Error{std::string("发送请求失败: cannot initialise libcurl: ") + curl_easy_strerror(rc)};
  return Status{};
}

Error multiFailure(const char* call, CURLMcode rc) {
  return Error{std::string("发送请求失败: ") + call + ": " + curl_multi_strerror(rc)};
}

// libcurl writes custom header values as given, so a line break in the token
// would smuggle headers into the request.
bool fitsInHeader(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// libcurl drops a "Name:" header whose value is only white space;
// "Name;" is its way of sending one with an empty value.
std::string tokenHeader(std::string_view token) {
  bool blank = std::all_of(token.begin(), token.end(), [](char c) { return c == ' ' || c == '\t'; });
  return blank ? std::string("Token;") : "Token: " + std::string(token);
}

std::string sendUrl(const SendEndpoint& ep) {
  std::string host = bracketedHost(ep.host);
  std::string port = ep.port == "443" || ep.port.empty() ? "" : ":" + ep.port;
  return "https://" + host + port + kSendMessageUrlPath;
}

// A token as posts carry it: the header line, or why no post can go out with it.
struct PostToken {
  std::string header;
  Status invalid;
};

std::shared_ptr<const PostToken> postToken(std::string_view token) {
  auto t = std::make_shared<PostToken>();
  t->header = tokenHeader(token);
  if (!fitsInHeader(token)) t->invalid = Error{"发送请求失败: invalid header field value for \"Token\""};
  return t;
}

// A failure before or between hops: the time limit, or anything else.
Verdict failed(Status why) {
  bool late = !why.ok() && why.error().code == ErrorCode::curl(CURLE_OPERATION_TIMEDOUT);
  return Verdict{std::move(why), late ? ReplyOutcome::kTimedOut : ReplyOutcome::kTransportError};
}

}  // namespace

// The transfer loop: takes jobs from the admission as transfer slots free up
// and runs them in libcurl's multi handle, on a thread of its own.
struct ReplyRunner::Impl {
  using Transfers = std::unordered_map<CURL*, std::unique_ptr<Transfer>>;

  struct Job {
    std::string body;
    Status early;  // set when the job fails before anything is sent
    Done done;
    std::shared_ptr<const PostToken> token;  // taken as it enters the queue
  };

  Impl(const ReplyRunnerOptions& options, Clock& clock);
  ~Impl();

  void submit(const std::string& chat, Job job);
  void wakeLoop();
  void abandonAll();
  void run();
  void start(Job job);
  [[nodiscard]] Status ensureMulti();
  void pump();
  [[nodiscard]] Status collectFinished();
  void conclude(Transfers::iterator it, Verdict verdict);
  void finish(const Done& done, Verdict verdict);
  void dropMulti(const Status& fault);
  void tidyIdleConnections();
  [[nodiscard]] Result<int> waitMillis();

  const std::size_t maxTransfers;
  const std::size_t idleConnections;
  const CurlClock::duration idleLifetime;
  TransferSettings settings;
  Status setupError;  // a proxy setting that no post can go out with

  Mutex tokenMu;
  std::shared_ptr<const PostToken> token GUARDED_BY(tokenMu);  // for the jobs that come
  Mutex multiMu;
  CURLM* multi = nullptr;               // replaced under multiMu by the loop: wakeLoop() reads it elsewhere
  std::atomic<bool> unwakeable{false};  // a wake-up of `multi` failed
  ReplyAdmission<Job> admission;        // the queue, its bound, the stop's accounting

  // Runner thread only.
  Transfers transfers;
  std::size_t openSockets = 0;  // connections libcurl holds, idle or not
  CurlClock::time_point lastUse = CurlClock::now();

  std::jthread thread;  // last: starts when everything above is ready
};

ReplyRunner::Impl::Impl(const ReplyRunnerOptions& options, Clock& clock)
    : maxTransfers(std::max<std::size_t>(1, options.maxTransfers)),
      idleConnections(options.idleConnections),
      idleLifetime(options.idleLifetime),
      token(postToken(options.token)),
      admission(options.maxQueued, clock, [this] { wakeLoop(); }) {
  settings.url = sendUrl(options.endpoint);
  settings.openSockets = &openSockets;
  settings.caFile = options.trust.value.caFile;
  settings.caDir = options.trust.value.caDir;
  settings.proxy = options.proxy.value;
  settings.requestLimit = options.requestLimit;
  settings.idleLifetime = options.idleLifetime;

  auto origin = originOf(settings.url);
  if (!origin.ok()) {
    setupError = Error{"发送请求失败: " + origin.error().text};
  } else {
    settings.apiOrigin = std::move(origin).value();
  }
  // Asked once here too, so that a setting no post can go out with fails
  // every post before anything is sent.
  if (auto proxy = net::chooseProxy(options.endpoint.host, settings.proxy); !proxy.ok()) {
    setupError = Error{"发送请求失败: " + proxy.error().text};
  }
  if (Status init = initCurlOnce(); !init.ok()) setupError = init;

  thread = std::jthread([this] { run(); });
}

ReplyRunner::Impl::~Impl() {
  admission.drain();
  admission.stop();
  thread.join();
  dropMulti(Status{});
}

void ReplyRunner::Impl::submit(const std::string& chat, Job job) {
  admission.admit(chat, std::move(job), [this](Job& queued) {
    MutexLock lock(tokenMu);
    queued.token = token;
  });
}

// The loop sleeps in curl_multi_poll while it has a multi handle. A wake-up
// that fails may leave it asleep there; from then on it sleeps briefly instead.
void ReplyRunner::Impl::wakeLoop() {
  MutexLock lock(multiMu);
  if (multi != nullptr && curl_multi_wakeup(multi) != CURLM_OK) unwakeable = true;
}

// On the runner's thread: every job still queued or in flight is dropped
// without a verdict, and the transfers leave libcurl.
void ReplyRunner::Impl::abandonAll() {
  std::vector<Job> dropped = admission.takeAll();
  std::size_t n = dropped.size() + transfers.size();
  for (auto& [easy, t] : transfers) {
    // The handle goes with its transfer; a failure to detach it first changes nothing.
    (void)curl_multi_remove_handle(multi, easy);
  }
  transfers.clear();
  dropped.clear();  // their callbacks go without being called
  admission.abandoned(n);
}

void ReplyRunner::Impl::run() {
  for (;;) {
    if (multi == nullptr) admission.awaitWork();
    if (admission.mustAbandon()) abandonAll();
    if (admission.stopped() && admission.queued() == 0 && transfers.empty()) return;
    for (auto& job : admission.take(maxTransfers - std::min(maxTransfers, transfers.size()))) start(std::move(job));
    if (multi != nullptr) pump();
  }
}

// Creates the multi handle when there is none: at the first job, and again
// after the idle connections or a failure took the last one.
Status ReplyRunner::Impl::ensureMulti() {
  if (multi != nullptr) return Status{};
  CURLM* fresh = curl_multi_init();
  if (fresh == nullptr) return Error{"发送请求失败: cannot create the HTTP client"};
  MutexLock lock(multiMu);
  multi = fresh;
  unwakeable = false;
  return Status{};
}

void ReplyRunner::Impl::start(Job job) {
  if (job.early.ok()) job.early = job.token->invalid;
  if (!job.early.ok()) return finish(job.done, Verdict{std::move(job.early), ReplyOutcome::kTransportError});
  if (Status s = ensureMulti(); !s.ok()) return finish(job.done, failed(std::move(s)));
  auto t = std::make_unique<Transfer>(settings, std::shared_ptr<const std::string>(job.token, &job.token->header),
                                      std::move(job.body), std::move(job.done));
  Status err = t->prepare();
  if (err.ok()) {
    if (CURLMcode rc = curl_multi_add_handle(multi, t->easy()); rc != CURLM_OK) {
      err = multiFailure("curl_multi_add_handle", rc);
    }
  }
  if (!err.ok()) return finish(t->takeDone(), failed(std::move(err)));
  CURL* easy = t->easy();
  transfers.emplace(easy, std::move(t));
}

// One turn of libcurl's loop: run the transfers, collect the finished ones,
// then sleep until a socket, a timer or a submit() wants attention. A failure
// of libcurl's multi layer fails every post in it and drops the handle.
void ReplyRunner::Impl::pump() {
  // The cache holds the connections in use plus a few idle ones; when a
  // transfer ends with more, libcurl closes the oldest idle connection, never
  // one in use. While jobs wait, room for the in-use ones lets the next job
  // take over the connection that a finished one leaves; with none waiting,
  // the ends of a burst trim the cache to the few idle ones as they go. (Left
  // over the limit, the whole cache was dropped once idle, so the ping after
  // every burst paid a new tunnel and TLS handshake: the latency tail.)
  // (0 would be libcurl's own default: at least one.)
  const std::size_t keep = admission.queued() > 0 ? transfers.size() + 1 : 1;
  long maxConnects = static_cast<long>(std::max(keep, idleConnections));
  if (CURLMcode rc = curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxConnects); rc != CURLM_OK) {
    return dropMulti(multiFailure("curl_multi_setopt", rc));
  }
  int stillRunning = 0;
  if (CURLMcode rc = curl_multi_perform(multi, &stillRunning); rc != CURLM_OK) {
    return dropMulti(multiFailure("curl_multi_perform", rc));
  }
  if (Status s = collectFinished(); !s.ok()) return dropMulti(s);
  tidyIdleConnections();
  if (multi == nullptr) return;

  // Checked after tidyIdleConnections: a wake-up sent to the multi handle
  // that it dropped is lost, but what it was for is seen here.
  const bool busy = (admission.queued() > 0 && transfers.size() < maxTransfers) ||
                    (admission.stopped() && transfers.empty()) || admission.mustAbandon();
  if (busy) return;
  auto wait = waitMillis();
  if (!wait.ok()) return dropMulti(wait.error());
  if (CURLMcode rc = curl_multi_poll(multi, nullptr, 0, *wait, nullptr); rc != CURLM_OK) {
    dropMulti(multiFailure("curl_multi_poll", rc));
  }
}

Status ReplyRunner::Impl::collectFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = transfers.find(easy);
    if (it == transfers.end()) continue;
    Transfer* t = it->second.get();
    if (CURLMcode mrc = curl_multi_remove_handle(multi, easy); mrc != CURLM_OK) {
      // What the service answered stands; the handle's bookkeeping does not.
      Error fault = multiFailure("curl_multi_remove_handle", mrc);
      conclude(it, t->redirected(rc) ? failed(fault) : t->verdict(rc));
      return fault;
    }
    if (t->redirected(rc)) {
      Status err = t->followRedirect();
      if (err.ok()) {
        if (CURLMcode mrc = curl_multi_add_handle(multi, easy); mrc != CURLM_OK) {
          err = multiFailure("curl_multi_add_handle", mrc);
        }
      }
      if (err.ok()) continue;  // the next hop runs in the same easy handle
      conclude(it, failed(std::move(err)));
      continue;
    }
    conclude(it, t->verdict(rc));
  }
  return Status{};
}

// A job's last hop is over: its verdict goes to `done`.
void ReplyRunner::Impl::conclude(Transfers::iterator it, Verdict verdict) {
  Done done = it->second->takeDone();
  transfers.erase(it);
  lastUse = CurlClock::now();
  finish(done, std::move(verdict));
}

// Calls `done` and counts the job as finished.
void ReplyRunner::Impl::finish(const Done& done, Verdict verdict) {
  if (done) done(std::move(verdict));
  admission.finish();
}

// Ends every transfer with `fault` (none are left at a normal end) and closes
// the multi handle with its connections; the next job makes a new one.
void ReplyRunner::Impl::dropMulti(const Status& fault) {
  assert(transfers.empty() || !fault.ok());
  if (multi == nullptr) return;
  while (!transfers.empty()) {
    // The handle is closed below whether or not it lets go of this one.
    (void)curl_multi_remove_handle(multi, transfers.begin()->first);
    conclude(transfers.begin(), failed(fault));
  }
  CURLM* old = nullptr;
  {
    MutexLock lock(multiMu);
    old = std::exchange(multi, nullptr);
  }
  // Fails only for a handle that is not one or a call from a callback.
  (void)curl_multi_cleanup(old);
  openSockets = 0;
}

// libcurl closes a connection idle for its lifetime only when a later
// transfer looks for one to reuse, and a burst can leave more than the few
// idle ones. With nothing running, every open connection is idle: dropping
// the cache then keeps both promises even when no further post comes.
void ReplyRunner::Impl::tidyIdleConnections() {
  if (!transfers.empty() || openSockets == 0) return;
  if (openSockets <= idleConnections && CurlClock::now() - lastUse < idleLifetime) return;
  dropMulti(Status{});
}

Result<int> ReplyRunner::Impl::waitMillis() {
  long ms = -1;
  if (CURLMcode rc = curl_multi_timeout(multi, &ms); rc != CURLM_OK) return multiFailure("curl_multi_timeout", rc);
  if (ms < 0) ms = kIdlePollMillis;
  if (unwakeable) ms = std::min<long>(ms, kUnwakeablePollMillis);
  if (transfers.empty() && openSockets > 0) {
    auto untilIdle = std::chrono::ceil<std::chrono::milliseconds>(lastUse + idleLifetime - CurlClock::now());
    ms = std::min<long>(ms, std::max<long>(0, untilIdle.count()));
  }
  return static_cast<int>(std::min<long>(ms, INT_MAX));
}

ReplyRunner::ReplyRunner(ReplyRunnerOptions options, Clock& clock)
    : impl_(std::make_unique<Impl>(options, clock)) {}

ReplyRunner::~ReplyRunner() = default;

void ReplyRunner::submit(ReplyJob job, Done done) {
  const std::string chat = job.chatId;  // whose turn it takes
  Impl::Job j;
  j.done = std::move(done);
  auto encoded = encodeSendMessage(SendMessageRequest{newUuidHex(), std::move(job.chatId), job.chatType,
                                                      job.contentType, std::move(job.content)});
  if (!encoded.ok()) {
    j.early = encoded.error();
  } else if (!impl_->setupError.ok()) {
    j.early = impl_->setupError;
  } else {
    j.body = std::move(encoded).value();
  }
  impl_->submit(chat, std::move(j));
}

void ReplyRunner::setToken(std::string token) {
  auto fresh = postToken(token);
  MutexLock lock(impl_->tokenMu);
  impl_->token = std::move(fresh);
}

void ReplyRunner::giveUpWaitingAt(Clock::SteadyTime deadline) { impl_->admission.giveUpWaitingAt(deadline); }

std::size_t ReplyRunner::drainUntil(Clock::SteadyTime deadline) { return impl_->admission.drainUntil(deadline); }

std::size_t ReplyRunner::waiting() const { return impl_->admission.unfinished(); }

}  // namespace tallybot
