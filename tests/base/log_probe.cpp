// A process of its own for the journal check, which the logger makes once:
// one line of each priority, a batch of three, then a fatal line.
#include "base/log.h"

int main() {
  using namespace tallybot;
  logln("info", 6);
  logf(LogPriority::kWarning, "warning %d", 4);
  logJoined(LogPriority::kErr, "err ", 3);
  {
    LogBatch lines;
    lines.add("batch info");
    lines.addf(LogPriority::kErr, "batch err %d", 3);
    lines.add(LogPriority::kWarning, "batch warning");
  }
  fatal("fatal");
}
