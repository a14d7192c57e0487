// The status line systemd shows.
#include "service/service_notifier.h"

#include <gtest/gtest.h>

namespace tallybot {
namespace {

using namespace std::chrono_literals;
using State = GatewayHealth::State;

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

  // Not ready: the line starts with what /healthz says, as it says it.
  s.unready = "gateway read paused for 95 s: inbound queue full: reply backlog full (4160/4160)";
  EXPECT_EQ(serviceStatusText(s),
            "gateway read paused for 95 s: inbound queue full: reply backlog full (4160/4160); "
            "已连接(队列已满, 暂停接收); 已计数12条消息; 队列3/100; 待发送回复2条");
  s.unready = "counting held for 31 s: open /srv/a\\nb: failed";
  EXPECT_EQ(serviceStatusText(s).substr(0, s.unready.size() + 2), s.unready + "; ");
  s.unready.clear();

  s.gateway.state = State::Reconnecting;
  s.gateway.attempt = 4;
  s.gateway.lastCause = "websocket: close 4000: 关闭\nWATCHDOG=1\r\x1b[2J\xff";
  EXPECT_EQ(serviceStatusText(s),
            "正在重新连接(已失败4次, 原因: websocket: close 4000: 关闭\\nWATCHDOG=1\\r\\x1b[2J\\xff); "
            "已计数12条消息; 队列3/100; 待发送回复2条");
}

}  // namespace
}  // namespace tallybot
