// The latency reference: the plainest client that does the bot's job for a
// ping. One thread reads each frame over WebSocket (through the HTTP CONNECT
// proxy, TLS verified), commits one upsert in its own transaction with SQLite's
// default settings, then posts "pong" over one kept-alive HTTPS connection.
#pragma once

#include <memory>
#include <string>

namespace bench {

struct ReferenceClientOptions {
  std::string proxyHost = "127.0.0.1";
  unsigned short proxyPort = 0;
  std::string proxyUrl;  // for libcurl: "http://127.0.0.1:PORT"
  std::string caFile;
  std::string dbPath;
  std::string token = "tok-bench";
};

class ReferenceClient {
 public:
  explicit ReferenceClient(ReferenceClientOptions options);
  ~ReferenceClient();  // waits for the thread; close the connection from the server side first
  // Connects and starts the reading thread; the error text when it cannot.
  std::string start();
  std::size_t handled() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
