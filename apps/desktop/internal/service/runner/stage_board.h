// The stage each account's running pass shows in the activity panel: the
// pass puts up its setter, the engine's stage reports go to it, and the
// pass takes it down when it ends.
//
// Thread-safety: safe for concurrent use; a setter is called outside the
// board's lock, which is a leaf.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace varlo::service {

class stageBoard {
 public:
  using Setter = std::function<void(const std::string& stage)>;

  void put(const std::string& account_id, Setter fn);
  void take(const std::string& account_id);
  // Shows the stage on the account's setter; nothing without one.
  void report(const std::string& account_id, const std::string& stage);

 private:
  std::mutex mu_;
  std::map<std::string, Setter> setters_;
};

}  // namespace varlo::service
