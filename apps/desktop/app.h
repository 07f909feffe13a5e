// The desktop program object: where its files live, the database, every
// repository and service wired to each other, the registry of bound methods
// the page calls, and the ordered start and end of the background work.
//
// The host (the GTK window, or the loopback test host) makes the App with
// NewApp, serves registry() to the page, calls Startup once the page can
// receive events and Shutdown when the program ends.
//
// Thread-safety: registry() calls may run on many worker threads at once,
// from before Startup until Shutdown has returned; NewApp, Startup and
// Shutdown are called from the host's start-up and shutdown path, one after
// the other. Shutdown may be called again (from a signal path, from the
// destructor): later calls do nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/localstorage/files.h"
#include "internal/localstorage/prepare.h"
#include "internal/service/accounts/accounts.h"
#include "internal/service/attachments/print.h"
#include "internal/service/common/shell.h"
#include "internal/service/desktop/dialogs.h"
#include "internal/shell/registry.h"

namespace varlo {
namespace activity {
class Tracker;
}
namespace agentserver {
struct Backend;
class Server;
}  // namespace agentserver
namespace db {
class DB;
}
namespace localstorage {
class SecurityStatusChecker;
}
namespace netx {
class Manager;
}
namespace secret {
class Store;
}
namespace sync {
class Engine;
}
namespace service {
class Accounts;
class Actions;
class Agents;
class Attachments;
class Compose;
class Contacts;
class DesktopSearch;
class Mailbox;
class Meetings;
class Network;
class Print;
class RemoteSearch;
class Search;
class Settings;
class SyncRunner;
class Threads;
class Updates;
class remoteImageFetcher;
}  // namespace service
}  // namespace varlo

namespace varlo::desktop {

// The backup-exclusion operation handed to localstorage::Prepare. A backup
// that cannot be excluded must never stop the program, so each failure is
// kept here and reported as success; the start-up logs the kept failures
// once the log file is attached (Prepare runs before that).
//
// Thread-safety: not synchronised; Prepare calls it on the start-up thread.
class BackupExclusions {
 public:
  localstorage::ExcludeFunc Func();
  const std::vector<base::Error>& failures() const { return failures_; }

 private:
  std::vector<base::Error> failures_;
};

// The exit status of a start refused because another instance holds the
// data directory.
inline constexpr int kExitAlreadyRunning = 3;

// Another process holds the data directory's lock.
inline const base::Error ErrDataDirectoryInUse =
    base::Error::New("data directory is in use by another instance");

// An exclusive lock on "varlo.lock" in the data directory, held from
// Acquire until the object is destroyed (or the process ends, however it
// ends), so two instances never sync, migrate or send from one directory.
//
// Thread-safety: not synchronised; made and dropped on the start-up thread.
class DataDirectoryLock {
 public:
  // ErrDataDirectoryInUse when another process still holds it after
  // `wait` (an instance that is quitting lets go within seconds); a
  // file-system error when the lock file cannot be opened.
  static base::Result<DataDirectoryLock> Acquire(const std::string& data_dir,
                                                 std::chrono::milliseconds wait);

 private:
  explicit DataDirectoryLock(localstorage::File file) : file_(std::move(file)) {}
  localstorage::File file_;
};

// What the App needs of its host: the window, or the test host.
struct ShellHooks {
  // Emit(event, json) to the page.
  std::shared_ptr<service::ShellContext> events;
  // Save, folder and message dialogs.
  std::shared_ptr<service::Dialogs> dialogs;
  // The application's forced appearance (1 light, 2 dark, else the
  // system's); may be empty.
  std::function<void(int)> set_appearance;
};

class App;

// Where the outside services of sign-in and discovery live, and which
// release the program poses as. The shipped program uses the defaults
// (nothing overridden); the test host points them
// at loopback fakes so that whole flows run without the internet.
struct Overrides {
  // The OAuth clients; the built-in values when absent.
  std::optional<config::Config> config;
  service::AccountEndpoints endpoints;
  // Receives the consent page's address instead of xdg-open.
  std::function<void(const std::string& url)> openBrowser;
  // The settings database's base address; the public one when empty.
  std::string ispdbBase;
  // The mail domain's own configuration addresses, "{domain}" replaced;
  // the domain's usual addresses when empty.
  std::vector<std::string> autoconfigURLs;
  // Whether guessed servers are probed (off: every guess fails at once).
  bool probeGuesses = true;
  // Whether remote images may also come from loopback, so a test's own
  // image server can tell what the program fetched.
  bool remoteImagesFromLoopback = false;
  // The version the release check compares with ("" keeps the build's
  // own), so a test can run the check against a loopback endpoint.
  std::string version;
  // The print and PDF renderers; the WebKitGTK ones when empty. The test
  // host has no GTK main loop for those to run on.
  service::PrintNativeFn printNative;
  service::ExportNativeFn exportNative;
};

// Resolves and secures the program's files, takes the data directory's
// lock, attaches the log, opens the database (migrations run here) and
// builds and wires every service and the registry. Failures that make
// running impossible log "<operation> failed: <class>" and end the process
// with status 1. A data directory that another instance still holds after
// a few seconds (one that is quitting lets go by then) returns an error
// that matches ErrDataDirectoryInUse and whose text says so and names
// the directory; the caller prints it and exits with kExitAlreadyRunning.
base::Result<std::unique_ptr<App>> NewApp(Overrides overrides = {});

class App {
 public:
  ~App();  // Shutdown, then the services in the reverse order of building
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The bound methods, built by services(). Valid for the App's life;
  // calls after Shutdown fail with the closed database's error.
  const shell::Registry& registry() const { return *registry_; }

  // The host's start-up hook, once the page can receive events: keeps the
  // context (every service call from now on runs under it) and the hooks,
  // applies the stored theme, starts polling, starts the agent server and
  // refreshes the installed agent skills in the background. Returns at
  // once. A second call does nothing.
  void Startup(base::Context ctx, ShellHooks hooks);

  // The ordered shutdown: the agent server stops, every action still in
  // its undo window is committed and dispatched (at most 3 s), the page's
  // calls and the runner's tasks and timers are cancelled and given a
  // second to end, the network manager closes, then the read-only and the
  // read-write database handles. `callers_ended` says whether the host's
  // calls into the registry have all returned.
  //
  // False when work was still running (a caller, or a task that did not
  // end once cancelled): the handles are then left open, and the host
  // must end the process at once (std::_Exit) rather than destroy the App,
  // which would wait for that work. What is committed survives that end.
  // Idempotent (a later call answers the first one's result); safe before
  // Startup.
  bool Shutdown(bool callers_ended = true);

  // Startup has run (and Shutdown has not): menu events go to the page only
  // then.
  bool started() const { return started_.load(); }

  const std::string& data_dir() const { return dataDir_; }

 private:
  friend base::Result<std::unique_ptr<App>> NewApp(Overrides overrides);
  App() = default;

  // Builds every service in order and the registry over them.
  void services();
  void startAgentServer();

  // The context getter's value, the hooks' parts the services reach.
  base::Context context() const;
  std::shared_ptr<service::ShellContext> events() const;
  std::shared_ptr<service::Dialogs> dialogs() const;
  void setAppearance(int mode) const;

  // ---- the program object's fields ----
  mutable std::mutex hooks_mu_;  // guards ctx_ and hooks_
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_ctx_;
  ShellHooks hooks_;
  std::unique_ptr<db::DB> dbh_;
  std::unique_ptr<db::DB> readDBH_;
  config::Config cfg_;
  Overrides overrides_;
  std::string dataDir_;
  std::string logPath_;
  std::unique_ptr<service::SyncRunner> runner_;
  std::unique_ptr<service::Settings> settings_;
  std::unique_ptr<netx::Manager> network_;
  std::unique_ptr<localstorage::SecurityStatusChecker> gmailSecurity_;
  std::unique_ptr<service::Agents> agents_;
  std::unique_ptr<agentserver::Backend> agentBackend_;
  std::unique_ptr<agentserver::Server> agentServer_;
  std::mutex agentServer_mu_;  // guards agentServer_ (the switch-off hook reads it)
  // A closed server whose handlers had not all ended; kept, not destroyed
  // (which would wait for them), so shutdown can go on.
  std::unique_ptr<agentserver::Server> lingering_agent_server_;

  // ---- what the fields above need beside them ----
  std::unique_ptr<DataDirectoryLock> lock_;
  std::unique_ptr<secret::Store> secrets_;
  std::unique_ptr<sync::Engine> engine_;
  std::shared_ptr<activity::Tracker> tracker_;
  std::unique_ptr<service::Network> networkService_;
  std::unique_ptr<service::Mailbox> mailbox_;
  std::unique_ptr<service::Accounts> accounts_;
  std::unique_ptr<service::Compose> compose_;
  std::unique_ptr<service::Actions> actions_;
  std::unique_ptr<service::Threads> threads_;
  std::unique_ptr<service::Meetings> meetings_;
  std::unique_ptr<service::Attachments> attachments_;
  std::unique_ptr<service::Search> search_;
  std::unique_ptr<service::DesktopSearch> desktopSearch_;
  std::unique_ptr<service::RemoteSearch> remoteSearch_;
  std::unique_ptr<service::Contacts> contacts_;
  std::unique_ptr<service::Updates> updates_;
  std::unique_ptr<service::Print> print_;

  std::unique_ptr<service::remoteImageFetcher> remoteImages_;
  std::unique_ptr<shell::Registry> registry_;

  std::atomic<bool> started_{false};
  std::mutex shutdown_mu_;  // guards shut_down_ and stopped_
  bool shut_down_ = false;
  bool stopped_ = false;
};

}  // namespace varlo::desktop
