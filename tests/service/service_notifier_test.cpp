// What the watchdog counts as healthy, and the status line systemd shows.
#include "service/service_notifier.h"

#include <gtest/gtest.h>

namespace tallybot {
namespace {

using namespace std::chrono_literals;
using State = gateway::GatewayHealth::State;
using Clock = std::chrono::steady_clock;

TEST(GatewayHealthy, LoopTurningAndNotStopping) {
  const auto now = Clock::now();
  struct Case {
    const char* name;
    State state;
    Clock::duration loopAge;
    bool paused;
    bool healthy;
  } cases[] = {
      {"connected, loop fresh", State::Connected, 200ms, false, true},
      {"connected, paused by a full queue", State::Connected, 200ms, true, true},
      {"reconnecting on schedule", State::Reconnecting, 900ms, false, true},
      {"connecting", State::Connecting, 0ms, false, true},
      {"connected, loop wedged", State::Connected, 6s, false, false},
      {"reconnecting, loop wedged", State::Reconnecting, 30s, false, false},
      {"loop never turned", State::Connecting, now.time_since_epoch(), false, false},
      {"stopping", State::Stopping, 100ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway::GatewayHealth h;
    h.state = c.state;
    h.paused = c.paused;
    h.loopTurnedAt = now - c.loopAge;
    EXPECT_EQ(gatewayHealthy(h, now), c.healthy);
  }
}

TEST(ServiceStatusText, OneLineWhateverTheCause) {
  ServiceSnapshot s;
  s.counted = 12;
  s.queueDepth = 3;
  s.queueCapacity = 100;
  s.repliesWaiting = 2;
  s.gateway.state = State::Connected;
  EXPECT_EQ(serviceStatusText(s), "已连接; 已计数12条消息; 队列3/100; 待发送回复2条");
  s.gateway.paused = true;
  EXPECT_EQ(serviceStatusText(s), "已连接(队列已满, 暂停接收); 已计数12条消息; 队列3/100; 待发送回复2条");
  s.countingHeld = "更新计数失败: database or disk is full (13)";
  EXPECT_EQ(serviceStatusText(s),
            "已连接(队列已满, 暂停接收); 已计数12条消息(计数暂停, 原因: 更新计数失败: database or disk is full (13)); "
            "队列3/100; 待发送回复2条");
  s.countingHeld.clear();

  s.gateway.state = State::Reconnecting;
  s.gateway.attempt = 4;
  s.gateway.lastCause = "websocket: close 4000: 关闭\nWATCHDOG=1\r\x1b[2J\xff";
  EXPECT_EQ(serviceStatusText(s),
            "正在重新连接(已失败4次, 原因: websocket: close 4000: 关闭\\nWATCHDOG=1\\r\\x1b[2J\\xff); "
            "已计数12条消息; 队列3/100; 待发送回复2条");
}

}  // namespace
}  // namespace tallybot
