// IDLE (RFC 2177): the server pushes its untagged responses while the client
// waits; they reach the UnilateralDataHandler callbacks and the selected-
// mailbox snapshot as at any other time. The IDLE is restarted (DONE and a
// new IDLE) every Options::IdleRestartInterval (28 minutes) so that servers
// that drop idle connections after 30 minutes keep this one.
//
// While an IDLE is open the connection's write lock is held, so a command
// started from another thread goes out only after Close (or between a DONE
// and the next IDLE of a restart).
//
// Thread-safety: Close and Wait may be called from any thread; Close twice
// is refused. The IDLE lines are written on the IDLE's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/error.h"
#include "internal/imap/imapclient/client.h"

namespace varlo::imapclient {

// One IDLE command on the wire; its line stays open (write lock held) from
// the server's "+" until DONE.
class IdleLine final : public Command {
 protected:
  void OnComplete(Client& client, const base::Status& outcome) override;
  bool QuietAfterFlush() const override { return true; }

 private:
  friend class Client;
  friend class IdleCommand;
  std::optional<Client::CommandEncoder> enc_;
  // Woken when the line completes. Shared: the reader may complete a line
  // after its IdleCommand is gone (closed before the server answered DONE).
  std::shared_ptr<struct IdleWake> wake_;
  std::atomic<bool> completed_{false};
};

struct IdleWake {
  std::mutex mu;
  std::condition_variable cv;
  void Notify() {
    std::lock_guard l(mu);
    cv.notify_all();
  }
};

class IdleCommand {
 public:
  ~IdleCommand();
  // Writes DONE and waits for the IDLE thread; its first error.
  base::Status Close();
  // Waits until the IDLE thread has ended; its error, else the outcome of
  // the last IDLE (none for the OK after DONE).
  base::Status Wait();

 private:
  friend class Client;
  friend class IdleLine;
  void Run(std::shared_ptr<std::promise<base::Status>> started);
  base::Result<std::shared_ptr<IdleLine>> StartLine();
  base::Status EndLine(IdleLine& line);

  Client* client_ = nullptr;
  std::chrono::steady_clock::duration period_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<IdleWake> wake_ = std::make_shared<IdleWake>();
  std::mutex& mu_ = wake_->mu;
  std::condition_variable& cv_ = wake_->cv;
  bool stop_ = false;
  bool done_ = false;
  std::optional<base::Error> err_;
  std::shared_ptr<IdleLine> current_;
  std::shared_ptr<IdleLine> last_child_;
  std::thread thread_;
};

}  // namespace varlo::imapclient
