#include "send/reply_runner.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "base/uuid.h"
#include "send/send_codec.h"
#include "send/send_transfer.h"

namespace tallybot {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdleConnections = 2;
constexpr std::chrono::seconds kIdleLifetime{90};

void initCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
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

}  // namespace

struct ReplyRunner::Impl {
  using Transfers = std::unordered_map<CURL*, std::unique_ptr<Transfer>>;

  struct Job {
    std::string body;
    Status early;  // set when the job fails before anything is sent
    Done done;
  };

  explicit Impl(ReplyRunnerOptions options);
  ~Impl();

  void submit(Job job);
  void drain();
  std::size_t drainUntil(Clock::time_point deadline);
  std::size_t waiting();
  void abandonAll();
  void run();
  void start(Job job);
  void collectFinished();
  void conclude(Transfers::iterator it, Status verdict);
  void finish(const Done& done, Status status);
  void tidyIdleConnections();
  int waitMillis();

  std::size_t maxTransfers;
  TransferSettings settings;
  Status setupError;  // a token or proxy setting that no post can go out with

  std::mutex mu;
  std::condition_variable finished;  // unfinished dropped to 0
  std::condition_variable wake;      // only while there is no multi handle
  std::deque<Job> pending;           // GUARDED_BY(mu)
  std::size_t unfinished = 0;        // GUARDED_BY(mu)
  bool stopping = false;             // GUARDED_BY(mu)
  bool abandon = false;              // GUARDED_BY(mu): drop what is left
  std::optional<std::size_t> abandoned;  // GUARDED_BY(mu): how many the runner dropped
  CURLM* multi = nullptr;            // replaced under mu: submit() wakes it

  // Runner thread only.
  Transfers transfers;
  std::size_t openSockets = 0;  // connections libcurl holds, idle or not
  Clock::time_point lastUse = Clock::now();

  std::jthread thread;  // last: starts when everything above is ready
};

ReplyRunner::Impl::Impl(ReplyRunnerOptions options) : maxTransfers(std::max<std::size_t>(1, options.maxTransfers)) {
  initCurlOnce();
  settings.url = sendUrl(options.endpoint);
  settings.tokenHeader = tokenHeader(options.token);
  settings.openSockets = &openSockets;

  auto trust = options.trust ? *options.trust : net::TrustStore::fromEnvironment();
  settings.caFile = trust.caFile;
  settings.caDir = trust.caDir;

  settings.proxy = options.proxy ? *options.proxy : net::ProxyEnvironment::fromProcess();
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
  if (!fitsInHeader(options.token)) {
    setupError = Error{"发送请求失败: invalid header field value for \"Token\""};
  }

  multi = curl_multi_init();
  thread = std::jthread([this] { run(); });
}

ReplyRunner::Impl::~Impl() {
  drain();
  {
    std::lock_guard lock(mu);
    stopping = true;
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  wake.notify_all();
  thread.join();
  if (multi != nullptr) curl_multi_cleanup(multi);
}

void ReplyRunner::Impl::submit(Job job) {
  {
    std::lock_guard lock(mu);
    if (abandon) return;  // too late: dropped like the rest
    pending.push_back(std::move(job));
    ++unfinished;
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  wake.notify_one();
}

void ReplyRunner::Impl::drain() {
  std::unique_lock lock(mu);
  finished.wait(lock, [&] { return unfinished == 0; });
}

std::size_t ReplyRunner::Impl::drainUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu);
  if (finished.wait_until(lock, deadline, [&] { return unfinished == 0; })) return 0;
  abandon = true;
  if (multi != nullptr) curl_multi_wakeup(multi);
  wake.notify_all();
  finished.wait(lock, [&] { return abandoned.has_value(); });
  return *abandoned;
}

std::size_t ReplyRunner::Impl::waiting() {
  std::lock_guard lock(mu);
  return unfinished;
}

// On the runner's thread: every job still queued or in flight is dropped
// without a verdict, and the transfers leave libcurl.
void ReplyRunner::Impl::abandonAll() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu);
    dropped.swap(pending);
  }
  std::size_t n = dropped.size() + transfers.size();
  for (auto& [easy, t] : transfers) {
    if (multi != nullptr) curl_multi_remove_handle(multi, easy);
  }
  transfers.clear();
  dropped.clear();  // their callbacks go without being called
  {
    std::lock_guard lock(mu);
    unfinished -= std::min(unfinished, n);
    abandoned = n;
  }
  finished.notify_all();
}

void ReplyRunner::Impl::run() {
  std::vector<Job> starting;
  for (;;) {
    bool dropAll = false;
    {
      std::unique_lock lock(mu);
      if (multi == nullptr) {
        wake.wait(lock, [&] { return stopping || (abandon && !abandoned) || !pending.empty(); });
      }
      dropAll = abandon && !abandoned;
    }
    if (dropAll) abandonAll();
    {
      std::unique_lock lock(mu);
      if (stopping && pending.empty() && transfers.empty()) return;
      while (transfers.size() + starting.size() < maxTransfers && !pending.empty()) {
        starting.push_back(std::move(pending.front()));
        pending.pop_front();
      }
    }
    for (auto& job : starting) start(std::move(job));
    starting.clear();
    if (multi == nullptr) continue;

    // The cache holds the connections in use plus at most two idle ones; when
    // a transfer ends with more, libcurl closes the oldest idle connection,
    // never one in use. Keeping room for the in-use ones lets the next job
    // take over the connection that a finished one leaves.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max(transfers.size() + 1, kIdleConnections)));
    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);
    collectFinished();
    tidyIdleConnections();

    // Checked after tidyIdleConnections: a wake-up sent to the multi handle
    // that it replaced is lost, but what it was for is seen here.
    bool busy;
    {
      std::lock_guard lock(mu);
      busy = (!pending.empty() && transfers.size() < maxTransfers) || (stopping && transfers.empty()) ||
             (abandon && !abandoned);
    }
    if (!busy) curl_multi_poll(multi, nullptr, 0, waitMillis(), nullptr);
  }
}

void ReplyRunner::Impl::start(Job job) {
  if (!job.early.ok()) return finish(job.done, std::move(job.early));
  if (multi == nullptr) return finish(job.done, Error{"发送请求失败: cannot create the HTTP client"});
  auto t = std::make_unique<Transfer>(settings, std::move(job.body), std::move(job.done));
  Status err = t->prepare();
  if (err.ok()) {
    if (CURLMcode rc = curl_multi_add_handle(multi, t->easy()); rc != CURLM_OK) {
      err = Error{std::string("发送请求失败: ") + curl_multi_strerror(rc)};
    }
  }
  if (!err.ok()) {
    t->complete(std::move(err));
    return finish(nullptr, Status{});
  }
  CURL* easy = t->easy();
  transfers.emplace(easy, std::move(t));
}

void ReplyRunner::Impl::collectFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    curl_multi_remove_handle(multi, easy);
    auto it = transfers.find(easy);
    if (it == transfers.end()) continue;
    Transfer* t = it->second.get();
    if (t->redirected(rc)) {
      Status err = t->followRedirect();
      if (err.ok()) {
        if (CURLMcode mrc = curl_multi_add_handle(multi, easy); mrc != CURLM_OK) {
          err = Error{std::string("发送请求失败: ") + curl_multi_strerror(mrc)};
        }
      }
      if (err.ok()) continue;  // the next hop runs in the same easy handle
      conclude(it, std::move(err));
      continue;
    }
    conclude(it, t->verdict(rc));
  }
}

// A job's last hop is over: its verdict goes to `done`.
void ReplyRunner::Impl::conclude(Transfers::iterator it, Status verdict) {
  auto t = std::move(it->second);
  transfers.erase(it);
  lastUse = Clock::now();
  t->complete(std::move(verdict));
  t.reset();
  finish(nullptr, Status{});
}

// Calls `done` (when given) and counts the job as finished.
void ReplyRunner::Impl::finish(const Done& done, Status status) {
  if (done) done(std::move(status));
  std::lock_guard lock(mu);
  if (--unfinished == 0) finished.notify_all();
}

// libcurl closes a connection idle for 90 s only when a later transfer looks
// for one to reuse, and a burst can leave more than two idle. With nothing
// running, every open connection is idle: emptying the cache then keeps both
// promises even when no further post comes.
void ReplyRunner::Impl::tidyIdleConnections() {
  if (!transfers.empty() || openSockets == 0) return;
  if (openSockets <= kIdleConnections && Clock::now() - lastUse < kIdleLifetime) return;
  std::lock_guard lock(mu);
  curl_multi_cleanup(multi);
  multi = curl_multi_init();
  openSockets = 0;
}

int ReplyRunner::Impl::waitMillis() {
  long ms = -1;
  curl_multi_timeout(multi, &ms);
  if (ms < 0) ms = 60'000;
  if (transfers.empty() && openSockets > 0) {
    auto untilIdle = std::chrono::ceil<std::chrono::milliseconds>(lastUse + kIdleLifetime - Clock::now());
    ms = std::min<long>(ms, std::max<long>(0, untilIdle.count()));
  }
  return static_cast<int>(std::min<long>(ms, INT_MAX));
}

ReplyRunner::ReplyRunner(ReplyRunnerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ReplyRunner::~ReplyRunner() = default;

void ReplyRunner::submit(ReplyJob job, Done done) {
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
  impl_->submit(std::move(j));
}

void ReplyRunner::drain() { impl_->drain(); }

std::size_t ReplyRunner::drainUntil(std::chrono::steady_clock::time_point deadline) {
  return impl_->drainUntil(deadline);
}

std::size_t ReplyRunner::waiting() const { return impl_->waiting(); }

}  // namespace tallybot
