/*
 * Opens the database, the HTTP handle and the gateway connection in turn on the caller's thread,
 * so start() can return the text of a failure, then leaves all three to one reading thread. Its
 * loop takes a frame from ws, passes the chat id to count(), and calls post() when the text is
 * "ping". No lock guards these handles: while the loop runs, the caller's side reads only the
 * atomic handled counter, and the destructor joins before it releases them.
 */
#include "reference_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <random>
#include <thread>

#include "Send.pb.h"
#include "WebSocket.pb.h"

#include "store/schema.h"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kGatewayHost = "gateway.chat.invalid";
constexpr const char* kApiUrl = "https://api.chat.invalid/v1/msg/send-message";

// Each digit takes the low four bits of a fresh random number as an index from 0 to 15: 0xAB gives
// 11, the digit 'b'.
std::string randomHex32() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (auto& c : s) c = kHex[rng() & 15];
  return s;
}
}  // namespace

struct ReferenceClient::Impl {
  ReferenceClientOptions options;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<beast::websocket::stream<asio::ssl::stream<tcp::socket>>> ws;
  sqlite3* db = nullptr;
  sqlite3_stmt* upsert = nullptr;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::atomic<std::size_t> handled{0};
  std::jthread thread;

  // Joins first, because run() uses the statement, the database and the curl handle until its read
  // fails. The statement goes before the database, since sqlite3_close refuses to close while one
  // is open. SQLite and the list call accept the pointers a failed start() left null.
  ~Impl() {
    if (thread.joinable()) thread.join();
    sqlite3_finalize(upsert);
    sqlite3_close(db);
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }

  // Returns an empty string on success and the proxy's answer on a refusal; the Boost calls throw
  // on failure, for start() to catch.
  std::string connect() {
    tls.load_verify_file(options.caFile);
    tls.set_verify_mode(asio::ssl::verify_peer);
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address(options.proxyHost), options.proxyPort});
    std::string req = std::string("CONNECT ") + kGatewayHost + ":443 HTTP/1.1\r\nHost: " + kGatewayHost + ":443\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    asio::streambuf head;
    asio::read_until(sock, head, "\r\n\r\n");
    std::string status(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    if (status.find(" 200") == std::string::npos) return "proxy refused: " + status;
    ws = std::make_unique<beast::websocket::stream<asio::ssl::stream<tcp::socket>>>(std::move(sock), tls);
    // Both settings must precede the TLS handshake: the first sends the host name as SNI, the
    // second ties the certificate to that name, which verify_peer alone does not.
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), kGatewayHost);
    ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(kGatewayHost));
    ws->next_layer().handshake(asio::ssl::stream_base::client);
    ws->read_message_max(0);
    ws->handshake(kGatewayHost, "/ws");
    return {};
  }

  std::string openStore() {
    if (sqlite3_open(options.dbPath.c_str(), &db) != SQLITE_OK) return sqlite3_errmsg(db);
    sqlite3_exec(db, tallybot::store_schema::kCreate, nullptr, nullptr, nullptr);
    if (sqlite3_prepare_v2(db, tallybot::store_schema::kUpsert, -1, &upsert, nullptr) != SQLITE_OK) {
      return sqlite3_errmsg(db);
    }
    return {};
  }

  void openHttp() {
    curl = curl_easy_init();
    headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
    headers = curl_slist_append(headers, ("Token: " + options.token).c_str());
    // A header with no value makes libcurl leave it out, so no request waits for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, kApiUrl);
    curl_easy_setopt(curl, CURLOPT_PROXY, options.proxyUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    // libcurl keeps the pointer and makes no copy, so the list must outlive the handle's last
    // transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // Discards the answer; returning any other count would make libcurl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  }

  void count(const std::string& chat) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(upsert, 1, chat.data(), static_cast<int>(chat.size()), SQLITE_TRANSIENT);
    sqlite3_step(upsert);
    sqlite3_reset(upsert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }

  void post(const main::PushMessage& push) {
    main::SendMessageSend send;
    send.set_msgid(randomHex32());
    send.set_chatid(push.data().msg().chat_id());
    send.set_chattype(push.data().msg().chat_type());
    send.mutable_data()->set_text("pong");
    send.set_contenttype(1);
    std::string body = send.SerializeAsString();
    // libcurl reads body in place, so it must live until the perform call returns; the explicit
    // size lets the serialized bytes include NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_perform(curl);
  }

  void run() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws->read(buffer, ec);
      if (ec) return;
      std::string data = beast::buffers_to_string(buffer.data());
      // read() appends to the buffer, so without this the next frame would follow the old one.
      buffer.consume(buffer.size());
      main::PushMessage push;
      if (!push.ParseFromString(data) || push.info().cmd() != "push_message") continue;
      count(push.data().msg().chat_id());
      if (push.data().msg().content().text() == "ping") post(push);
      ++handled;
    }
  }
};

ReferenceClient::ReferenceClient(ReferenceClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// Defaulted here, where Impl is complete, as unique_ptr needs in order to delete it.
ReferenceClient::~ReferenceClient() = default;

std::string ReferenceClient::start() {
  try {
    if (auto e = impl_->openStore(); !e.empty()) return e;
    impl_->openHttp();
    if (auto e = impl_->connect(); !e.empty()) return e;
  } catch (const std::exception& e) {
    return e.what();
  }
  impl_->thread = std::jthread([this] { impl_->run(); });
  return {};
}

std::size_t ReferenceClient::handled() const { return impl_->handled.load(); }

}  // namespace bench
