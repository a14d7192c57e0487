// A real Prometheus server scraping the real bot every second, with the
// alert rules of deploy/alerts.yml loaded: what it stores is what the bot counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "http_get.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chatsim::Clock;

// prometheus on loopback, in a temp dir of its own, ended by `timeout` after
// two minutes whatever becomes of the test, and by the destructor before that.
class PrometheusServer {
 public:
  PrometheusServer(std::uint16_t botPort, std::uint16_t port) : port_(port) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                           << "  evaluation_interval: 1s\n"
                                           << "rule_files:\n  - " << TALLYBOT_ALERT_RULES << "\n"
                                           << "scrape_configs:\n  - job_name: tallybot\n    static_configs:\n"
                                           << "      - targets: ['127.0.0.1:" << botPort << "']\n";
    std::vector<std::string> args = {"timeout",
                                     "120",
                                     "prometheus",
                                     "--config.file=" + (dir_ / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (dir_ / "data").string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, "timeout", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~PrometheusServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool waitReady(std::chrono::milliseconds limit) const {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
      if (e2e::httpGet(port_, "/-/ready", 2s).status == 200) return true;
    }
    return false;
  }

  // The single value of an instant query, if it has one. `query` is URL-encoded.
  std::optional<double> query(const std::string& query) const {
    auto body = e2e::httpGet(port_, "/api/v1/query?query=" + query, 5s).body;
    auto at = body.find("\"value\":[");
    if (at == std::string::npos) return std::nullopt;
    auto open = body.find('"', body.find(',', at));
    auto close = body.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    return std::stod(body.substr(open + 1, close - open - 1));
  }

  std::string rules() const { return e2e::httpGet(port_, "/api/v1/rules", 5s).body; }
  std::string log() const {
    std::ifstream in(dir_ / "log.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool started() const { return pid_ > 0; }

 private:
  std::uint16_t port_;
  test_support::TempDir tmp_{"prometheus"};
  fs::path dir_ = tmp_.path();
  pid_t pid_ = -1;
};

// The alerts deploy/alerts.yml defines ("- alert: Name" lines).
std::vector<std::string> alertNames() {
  std::ifstream in(TALLYBOT_ALERT_RULES);
  std::vector<std::string> out;
  const std::regex alert(R"(\s*- alert: (\w+)\s*)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, alert)) out.push_back(m[1]);
  }
  return out;
}

using PrometheusTest = e2e::BotTest;

TEST_F(PrometheusTest, ScrapedSeriesMatchTheCounts) {
  const std::uint16_t botPort = e2e::freePort();
  startBot({}, {.config = std::string(e2e::kConfig) + "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(botPort) +
                          "\"\n"});
  PrometheusServer prometheus(botPort, e2e::freePort());
  ASSERT_TRUE(prometheus.started());
  ASSERT_TRUE(prometheus.waitReady(30s)) << prometheus.log();

  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) {
    sim_->pushChatMessage({.chatId = "c" + std::to_string(i % 5), .chatType = 2, .text = "hi"});
  }
  ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", kMessages, 30s));

  const auto t0 = Clock::now();
  std::optional<double> up, counted;
  while (Clock::now() - t0 < 30s) {
    up = prometheus.query("up%7Bjob%3D%22tallybot%22%7D");
    counted = prometheus.query("tallybot_messages_counted_total%7Bjob%3D%22tallybot%22%7D");
    if (up == 1 && counted == kMessages) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(up, 1) << prometheus.log();
  EXPECT_EQ(counted, kMessages);
  EXPECT_EQ(prometheus.query("tallybot_gateway_connected"), 1);
  // Every series of a scrape was taken: the set is fixed.
  std::string text = e2e::httpGet(botPort, "/metrics").body;
  double samples = 0;
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) samples += text[at] != '#';
  EXPECT_EQ(prometheus.query("scrape_samples_scraped%7Bjob%3D%22tallybot%22%7D"), samples);

  EXPECT_EQ(prometheus.query("tallybot_ready"), 1);

  // Every alert rule of the file loaded and evaluates without error against
  // the live series, and none holds for a bot that is well (once the rules
  // have been evaluated after the first scrapes).
  std::string rules;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(250ms)) {
    rules = prometheus.rules();
    if (rules.find("\"state\":\"pending\"") == std::string::npos) break;
  }
  const auto alerts = alertNames();
  EXPECT_GE(alerts.size(), 9u);
  for (const auto& alert : alerts) {
    EXPECT_NE(rules.find("\"name\":\"" + alert + "\""), std::string::npos) << alert << "\n" << rules;
  }
  EXPECT_EQ(rules.find("\"health\":\"err\""), std::string::npos) << rules;
  EXPECT_EQ(rules.find("\"state\":\"pending\""), std::string::npos) << rules;
  EXPECT_EQ(rules.find("\"state\":\"firing\""), std::string::npos) << rules;
}

}  // namespace
