// The real binary through real proxies from Debian, each started here on
// loopback with its own configuration in a temp dir: squid as the CONNECT
// proxy with basic authentication (in front of chat-sim's proxy as its parent),
// and nginx as a TLS-terminating reverse proxy whose upstream is down. Their
// refusals come with error pages, as in production.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"
#include "is_ok.h"
#include "temp_dir.h"

// Checks how the bot reports the answers of a proxy or web server it did not expect to meet, using
// installed squid and nginx programs in place of simulated ones. A test writes a configuration
// into its temp dir, and Daemon starts the server and returns once its port accepts connections or
// an error is known. Only then does startBot() run the bot, whose path leads through squid to
// chat-sim in one test and through chat-sim to nginx in the other. startSim() has to come before
// startBot(), which hands the bot a pointer to the simulator. The outcome is read from the bot's
// stderr, chat-sim's records and the server's own access log.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using chatsim::BotOptions;
using chatsim::BotProcess;
using chatsim::ChatSim;
using test_support::IsOk;
using test_support::TempDir;

constexpr const char* kGatewayHost = TALLYBOT_GATEWAY_HOST;
// Full paths, because posix_spawn does not search PATH.
constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kBasicAuthHelper = "/usr/lib/squid/basic_ncsa_auth";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// A file that cannot be opened gives an empty string, so this can be used in failure messages
// before the server has written its log.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a program started
// next sees the whole text.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 here, which makes the kernel choose a free port; getsockname then writes
  // the chosen one back into addr. If either call fails, the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Succeeds only when something listens on the port. The connection is closed without a byte
  // sent, so the server sees an empty visit for each successful probe.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts `argv` with standard output and error appended to `output`; its
// pid, or 0 with errno's value in `error`.
pid_t spawn(std::vector<std::string> argv, const fs::path& output, int* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets an empty standard input instead of the test's own.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added, so descriptor 1 already points to the file when
  // 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The pointers lead into argv's strings, which is why argv is taken by value: it is writable and
  // lives until the call is done. The list must end with a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  *error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return *error == 0 ? pid : 0;
}

// A program run to its end; its exit status (-1 when it could not start).
int runToEnd(std::vector<std::string> argv, const fs::path& output) {
  int error = 0;
  pid_t pid = spawn(std::move(argv), output, &error);
  if (pid == 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A server started for one test, in the foreground, ended by its own pid.
class Daemon {
 public:
  // Blocks until the port accepts, the program ends or 30 s have passed. Failures do not throw;
  // they are kept in error_, so the caller has to check ok() before using the server.
  Daemon(std::vector<std::string> argv, fs::path output, std::uint16_t port) : output_(std::move(output)) {
    if (::access(argv[0].c_str(), X_OK) != 0) {
      error_ = argv[0] + " is not installed (scripts/install-deps --test installs it)";
      return;
    }
    int rc = 0;
    pid_ = spawn(argv, output_, &rc);
    if (pid_ == 0) {
      error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
      return;
    }
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!accepts(port)) {
      int status = 0;
      // Without this check, a server that rejects its configuration would cost the full 30 s.
      // waitpid has reaped the child here, so pid_ is cleared to keep the destructor from
      // signalling a number the system may give to another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        error_ = argv[0] + " ended at start:\n" + readFile(output_);
        return;
      }
      // pid_ stays set on this path: the program still runs, and the destructor must end it.
      if (std::chrono::steady_clock::now() > until) {
        error_ = argv[0] + " does not accept on port " + std::to_string(port) + ":\n" + readFile(output_);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Asks with SIGTERM, polls for about 5 s (100 times 50 ms), then kills. Either way the child is
  // reaped before this returns, so it no longer writes into the temp dir.
  ~Daemon() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // A copy would signal and wait for the same pid a second time.
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  fs::path output_;
  pid_t pid_ = 0;
  std::string error_;
};

class RealProxyTest : public testing::Test {
 protected:
  // squid started as root drops to its own user, which writes its logs here.
  RealProxyTest() { ::chmod(dir_.path().c_str(), 0777); }

  void startSim(chatsim::Options options = {}) {
    sim_ = std::make_unique<ChatSim>(std::move(options));
    ASSERT_THAT(*sim_, IsOk());
  }

  void startBot(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    BotOptions options;
    options.binary = TALLYBOT_BINARY;
    options.config = e2e::kConfig;
    // A plain pointer: sim_ must already exist here and must outlive the bot.
    options.sim = sim_.get();
    options.env = std::move(env);
    bot_ = std::make_unique<BotProcess>(std::move(options));
    ASSERT_THAT(*bot_, IsOk());
  }

  // Members are destroyed in reverse order, so this order matters: the bot goes first, then the
  // proxy, then the simulator, and the directory with their files last.
  TempDir dir_{"tallybot-proxy"};
  std::unique_ptr<ChatSim> sim_;
  std::unique_ptr<Daemon> proxy_;
  std::unique_ptr<BotProcess> bot_;
};

// squid authenticates the bot's CONNECT and forwards it to chat-sim's own
// proxy as its parent; chat-sim's gateway sits behind that.
TEST_F(RealProxyTest, SquidWithBasicAuthentication) {
  // First, because the port of chat-sim's proxy goes into squid's configuration below.
  startSim();
  const fs::path dir = dir_.path();
  // Both users have the password "s3cret" (apr1 hash); "denied" is refused after authentication.
  writeFile(dir / "passwd",
            "bot:$apr1$tallybot$4S.C.BVRWSqRMKKcFmJCA0\n"
            "denied:$apr1$tallybot$4S.C.BVRWSqRMKKcFmJCA0\n");
  const std::uint16_t port = freePort();
  std::string conf = "http_port 127.0.0.1:" + std::to_string(port) + "\n";
  conf += "pid_filename none\n";
  conf += "cache_log " + (dir / "cache.log").string() + "\n";
  conf += "access_log stdio:" + (dir / "access.log").string() + "\n";
  conf += "coredump_dir " + dir.string() + "\n";
  // Caching and the side ports are off, as only CONNECT matters here. With shutdown_lifetime at 0,
  // squid does not wait for open tunnels on SIGTERM and so ends within the time Daemon allows.
  conf += R"(cache_store_log none
cache deny all
cache_mem 1 MB
netdb_filename none
pinger_enable off
icp_port 0
htcp_port 0
shutdown_lifetime 0 seconds
visible_hostname tallybot-test
dns_nameservers 127.0.0.1
)";
  conf += "auth_param basic program " + std::string(kBasicAuthHelper) + " " + (dir / "passwd").string() + "\n";
  // The first matching http_access line decides. Missing or wrong credentials stop at !authed and
  // get 407. The user "denied" passes that line and stops at the next; the "all" at its end makes
  // squid answer 403, where a line ending in a proxy_auth acl would ask for credentials again.
  // never_direct sends whatever is allowed through the parent.
  conf += R"(auth_param basic children 1 startup=1 idle=1
auth_param basic realm tallybot-test
acl authed proxy_auth REQUIRED
acl denied proxy_auth denied
acl CONNECT method CONNECT
acl SSL_ports port 443
http_access deny !authed
http_access deny denied all
http_access deny CONNECT !SSL_ports
http_access allow authed
http_access deny all
never_direct allow all
)";
  // The 0 is the ICP port; with no-query and no-digest, squid asks the parent nothing in advance
  // and simply forwards to it.
  conf += "cache_peer 127.0.0.1 parent " + std::to_string(sim_->httpProxyPort()) +
          " 0 no-query no-digest default name=chatsim\n";
  writeFile(dir / "squid.conf", conf);
  // -N keeps squid in the foreground under the pid Daemon knows. If it went into the background,
  // the started process would exit and be taken for a failed start.
  proxy_ = std::make_unique<Daemon>(std::vector<std::string>{kSquid, "-N", "-f", (dir / "squid.conf").string()},
                                    dir / "squid.out", port);
  ASSERT_THAT(*proxy_, IsOk());

  // The credentials bring their own trailing "@", so an empty string yields a proxy URL without a
  // user part.
  auto via = [&](const std::string& credentials) {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port);
  };
  struct Case {
    const char* name;
    std::string proxyUrl;
    std::string fatalLine;  // empty: the bot logs in
  } cases[] = {
      {"right password: logged in through squid", via("bot:s3cret@"), ""},
      {"wrong password", via("bot:wrong@"), "连接失败：proxy CONNECT: 407 Proxy Authentication Required"},
      {"no credentials", via(""), "连接失败：proxy CONNECT: 407 Proxy Authentication Required"},
      {"user refused after authentication", via("denied:s3cret@"), "连接失败：proxy CONNECT: 403 Forbidden"},
  };
  // chat-sim serves all cases and its records add up, so the wait needs the total number of logins
  // so far.
  std::size_t logins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBot({{"HTTPS_PROXY", c.proxyUrl}});
    if (c.fatalLine.empty()) {
      ASSERT_TRUE(sim_->waitForMessages(++logins, 30s)) << bot_->stderrText() << readFile(dir / "cache.log");
      auto tunnels = sim_->records().tunnels;
      ASSERT_FALSE(tunnels.empty());
      // The gateway arrives as a name, not an address: squid passed the CONNECT target on as the
      // bot gave it.
      EXPECT_EQ(tunnels.back().host, kGatewayHost);
      EXPECT_EQ(tunnels.back().port, 443);
      EXPECT_FALSE(tunnels.back().credentials.has_value()) << "squid keeps the bot's credentials to itself";
      EXPECT_TRUE(bot_->running());
    } else {
      e2e::expectSingleFatalLine(*bot_, c.fatalLine);
    }
    // Checked after a login as well as after a refusal: the password from the proxy URL must not
    // show up in the bot's log.
    EXPECT_EQ(bot_->stderrText().find("s3cret"), std::string::npos);
    // Ends this case's bot before the next one starts; squid and chat-sim keep running.
    bot_.reset();
  }
  EXPECT_NE(readFile(dir / "access.log").find("TCP_DENIED/407"), std::string::npos) << "squid's own answer";
}

// nginx terminates TLS for the gateway's name and proxies /ws to an upstream
// that is down: its 502 page is the answer to the upgrade.
TEST_F(RealProxyTest, NginxAnswers502WhenItsUpstreamIsDown) {
  const fs::path dir = dir_.path();
  const std::string host = kGatewayHost;
  // A self-signed certificate for the gateway's own name, so that the bot's host name check passes
  // although nginx answers. -nodes leaves the key unencrypted, as nobody is there to type a
  // passphrase.
  ASSERT_EQ(runToEnd({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-days", "2", "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host, "-keyout",
                      (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
                     dir / "openssl.out"),
            0)
      << readFile(dir / "openssl.out");

  const std::uint16_t port = freePort();
  // Nothing is started on this port, so nginx's connection to its upstream is refused, which it
  // answers with 502.
  const std::uint16_t deadUpstream = freePort();
  // Both settings keep nginx a single foreground process, the one Daemon started and later
  // signals.
  std::string conf = "daemon off;\nmaster_process off;\n";
  conf += "pid " + (dir / "nginx.pid").string() + ";\n";
  conf += "error_log " + (dir / "error.log").string() + ";\n";
  conf += "events { worker_connections 64; }\nhttp {\n";
  conf += "  access_log " + (dir / "access.log").string() + ";\n";
  // Moves nginx's temp directories into the test's own, so that it needs no write access
  // elsewhere.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(temp) + "_temp_path " + (dir / temp).string() + ";\n";
  }
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n";
  conf += "    server_name " + host + ";\n";
  conf += "    ssl_certificate " + (dir / "cert.pem").string() + ";\n";
  conf += "    ssl_certificate_key " + (dir / "key.pem").string() + ";\n";
  conf += "    location /ws {\n      proxy_pass http://127.0.0.1:" + std::to_string(deadUpstream) + ";\n";
  // nginx does not pass Upgrade and Connection on by itself, so a WebSocket location has to set
  // them.
  conf += R"(      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
    }
  }
}
)";
  writeFile(dir / "nginx.conf", conf);
  // -e names the error log for the time before the configuration is read, so early errors land in
  // the temp dir too.
  proxy_ = std::make_unique<Daemon>(
      std::vector<std::string>{kNginx, "-p", dir.string(), "-e", (dir / "error.log").string(), "-c",
                               (dir / "nginx.conf").string()},
      dir / "nginx.out", port);
  ASSERT_THAT(*proxy_, IsOk()) << readFile(dir / "error.log");

  // chat-sim's CONNECT proxy carries the bot's tunnel on to nginx.
  startSim({.forwardTunnelsTo = port});
  // Makes nginx's self-signed certificate a trusted one for the bot. Without it the TLS handshake
  // would fail and the 502 would never be seen.
  startBot({{"SSL_CERT_FILE", (dir / "cert.pem").string()}});
  e2e::expectSingleFatalLine(*bot_, "连接失败：websocket: bad handshake (502 Bad Gateway)");
  // Shows that the upgrade request got through TLS to nginx and that the 502 is nginx's own
  // answer, not one from chat-sim's proxy.
  EXPECT_NE(readFile(dir / "access.log").find("\"GET /ws HTTP/1.1\" 502 "), std::string::npos)
      << readFile(dir / "access.log") << readFile(dir / "error.log");
}

}  // namespace
