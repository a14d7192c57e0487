/*
 * Sorts SQLite result codes into failures to wait out and failures to report, and paces the waits
 * on a locked file. Class tests use the low byte, where an extended code carries its primary one:
 * SQLITE_READONLY_DBMOVED, 1032, gives 8, SQLITE_READONLY. The busy handler restarts the write
 * timer after each pause.
 */
#include "store/retry_policy.h"

#include <sqlite3.h>

#include <algorithm>

namespace tallybot::store_impl {

int sqliteCode(ErrorCode code) { return code.domain == ErrorCode::Domain::kSqlite ? code.value : SQLITE_OK; }

bool isLockCode(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool passesByItself(int code) {
  int primary = code & 0xff;
  return isLockCode(code) || primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

bool needsReopen(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_NOTADB || primary == SQLITE_READONLY;
}

bool isHeldCode(int code) { return passesByItself(code) || needsReopen(code); }

Database::FailureCause causeOf(ErrorCode errorCode) {
  using Cause = Database::FailureCause;
  const int code = sqliteCode(errorCode);
  const int primary = code & 0xff;
  // A moved file is matched by its full code before the low byte is tested for read-only.
  return isLockCode(code)                  ? Cause::kLocked
         : primary == SQLITE_FULL          ? Cause::kFull
         : primary == SQLITE_IOERR         ? Cause::kIo
         : primary == SQLITE_CANTOPEN      ? Cause::kCantOpen
         : primary == SQLITE_NOTADB        ? Cause::kNotADatabase
         : code == SQLITE_READONLY_DBMOVED ? Cause::kMoved
         : primary == SQLITE_READONLY      ? Cause::kReadOnly
                                           : Cause::kOther;
}

void WriteCallTimer::restart() {
  auto since = since_.load(std::memory_order_relaxed);
  if (since == 0) return;
  // If stop() stored 0 meanwhile, the exchange fails and an ended call is not started again.
  since_.compare_exchange_strong(since, clock_.now().time_since_epoch().count(), std::memory_order_relaxed);
}

int BusyWait::handler(void* self, int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kSteps = sizeof kDelays / sizeof kDelays[0];
  auto* wait = static_cast<BusyWait*>(self);
  // Worked out from count alone: with a timeout of 5000, count 12 has waited 328 and waits 100
  // more, count 58 has waited 4928 and gets the last 72, and count 59 gives up.
  int waited = 0;
  for (int i = 0; i < std::min(count, kSteps); ++i) waited += kDelays[i];
  if (count > kSteps) waited += (count - kSteps) * kDelays[kSteps - 1];
  int delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
  delay = std::min(delay, wait->timeoutMs - waited);
  if (delay <= 0) return 0;

  const auto now = wait->clock.now();
  if (wait->giveUp.passed(now)) return 0;
  wait->clock.sleepUntil(wait->giveUp.cap(now + std::chrono::milliseconds(delay)));
  wait->writeCall.restart();
  return 1;
}

}  // namespace tallybot::store_impl
