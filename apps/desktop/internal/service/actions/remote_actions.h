// Deferred actions: an action the user takes on a server-search row whose
// thread is not (wholly) local yet. The thread is first taken local, then the
// ordinary thread action runs on it, both in a background task; the caller
// gets an "ra_" token at once, waits for the outcome with it and may undo
// with it through Actions::Undo.
//
// An undo that arrives while the thread is still being taken local never
// waits: it marks the record cancelled and the action is then skipped (the
// thread still becomes local). An undo that arrives while the action runs
// waits for it and then takes it back through the action's own undo token.
//
// Records live in memory only. A finished record answers for at least
// kKeepFinished; the next begin after that drops it. Running records are
// never dropped.
//
// Thread-safety: deferredActions guards its map with its own mutex, held
// only for the map work. A record's fields below `mu` are read and written
// under it; `done` ends exactly once, after they are final.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace varlo::service {

// What the action on the local thread needs of the page's request.
struct deferredArgs {
  std::string action;          // "archive", "trash", "move", "snooze", ...
  std::string viewedFolderID;  // archive and trash
  std::string folderID;        // the destination of move
  std::string wakeAt;          // the end of a snooze, RFC 3339
};

struct deferredAction {
  explicit deferredAction(std::string kind);

  const std::string kind;  // the action name as the page sent it
  // Ends once the run has finished, whatever its outcome.
  base::Context done = base::Context::Background();
  // Unix time in nanoseconds of the end of the run; 0 while it runs.
  std::atomic<int64_t> finishedAt{0};

  std::mutex mu;
  bool cancelled = false;  // an undo came before the thread was local
  bool ran = false;        // the action ran and succeeded
  std::string threadID;    // the local thread, once taken local
  std::string undoToken;   // the action's own token ("" for mark_read)
  std::optional<base::Error> err;

  // Records the end time and ends `done`; the run calls it once, under mu.
  void finish(base::Time now);

 private:
  base::CancelFunc fire_;
};

class deferredActions {
 public:
  static constexpr std::chrono::seconds kKeepFinished{60};

  explicit deferredActions(base::Clock clock) : clock_(std::move(clock)) {}

  // Drops the records that finished more than kKeepFinished ago, then
  // stores a running record under a new "ra_" token.
  std::pair<std::string, std::shared_ptr<deferredAction>> begin(std::string kind);
  // Null for a token never issued or already dropped.
  std::shared_ptr<deferredAction> get(const std::string& token);

 private:
  base::Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<deferredAction>> records_;
};

}  // namespace varlo::service
