/*
 * Builds the program's object graph, starts its background work and takes both down in order.
 * NewApp secures the files, takes the directory lock, opens the write and then the read-only
 * database handle, and has services() wire everything over them. The services are built before the
 * host's context and hooks exist, so they reach these through getters that look them up under
 * hooks_mu_ at each use. Startup fills them in and starts polling and the agent server. Shutdown
 * stops the work before it closes the handles, and the destructor then releases users before what
 * they use.
 */
#include "app.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "agent.h"
#include "bindings.h"
#include "internal/activity/tracker.h"
#include "internal/agentserver/backend.h"
#include "internal/agentserver/server.h"
#include "internal/autoconfig/autoconfig.h"
#include "internal/db/db.h"
#include "internal/localstorage/files.h"
#include "internal/localstorage/security.h"
#include "internal/logging/logging.h"
#include "internal/netx/manager.h"
#include "internal/notify/notify.h"
#include "internal/paths/paths.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/gmail.h"
#include "internal/provider/jmap/adapter.h"
#include "internal/sanitize/snippet.h"
#include "internal/secret/keychain.h"
#include "internal/service/accounts/accounts.h"
#include "internal/service/accounts/contacts.h"
#include "internal/service/accounts/imap_verifier.h"
#include "internal/service/actions/actions.h"
#include "internal/service/actions/meetings.h"
#include "internal/service/agents/agents.h"
#include "internal/service/attachments/attachments.h"
#include "internal/service/attachments/print.h"
#include "internal/service/compose/compose.h"
#include "internal/service/desktop/clipboard.h"
#include "internal/service/desktop/desktop_open.h"
#include "internal/service/reading/remote_images.h"
#include "internal/service/reading/remote_search.h"
#include "internal/service/reading/search.h"
#include "internal/service/reading/sidebar.h"
#include "internal/service/reading/threads.h"
#include "internal/service/runner/sync_runner.h"
#include "internal/service/settings/network.h"
#include "internal/service/settings/settings.h"
#include "internal/service/settings/updates.h"
#include "internal/sync/engine.h"

namespace varlo::desktop {
namespace {

using namespace std::chrono_literals;

// How long Shutdown lets the undo-window flush run, and then the runner's
// cancelled tasks end, before it goes on. Cancelled work ends within a
// second; what does not is left to the end of the process.
constexpr auto kFlushTimeout = 3s;
constexpr auto kRunnerCloseTimeout = 1s;

// A start while another instance is quitting waits for it: its window has
// gone and it ends within the bounds above (the page's calls, the flush,
// the runner) and its teardown.
constexpr std::chrono::milliseconds kLockWait = 8s;
// At 50 ms a pause, the 8 s wait allows about 160 tries before a start gives up.
constexpr std::chrono::milliseconds kLockRetryPause{50};

// Server-settings discovery for the accounts service over autoconfig, on the
// network manager's shared client (so proxy and tunnel settings apply).
class autoconfigDetector final : public service::imapDetector {
 public:
  // http_ is declared before detector_, so it is already set when detector_ takes its raw pointer,
  // and it is destroyed after it. Keep that order of the fields. Empty overrides leave the
  // detector's own defaults in place.
  autoconfigDetector(std::shared_ptr<httpx::Doer> http, const Overrides& overrides)
      : http_(std::move(http)), detector_(autoconfig::NewDetector(http_.get())) {
    if (!overrides.ispdbBase.empty()) detector_.ISPDBBase = overrides.ispdbBase;
    if (!overrides.autoconfigURLs.empty()) {
      // The templates are captured by copy, so the callback does not depend on the Overrides
      // object. Its second argument is ignored.
      detector_.providerConfigURLs = [templates = overrides.autoconfigURLs](
                                         const std::string& domain, const std::string&) {
        std::vector<std::string> urls;
        for (std::string url : templates) {
          // The 8 is the length of "{domain}". With the domain example.org, "/{domain}/mail.xml"
          // becomes "/example.org/mail.xml"; a template without the marker is passed on unchanged.
          if (auto at = url.find("{domain}"); at != std::string::npos) {
            url.replace(at, 8, domain);
          }
          urls.push_back(std::move(url));
        }
        return urls;
      };
    }
    if (!overrides.probeGuesses) {
      // The replacement fails at once without opening a connection, so no guessed server is ever
      // confirmed by a probe.
      detector_.Probe = [](const base::Context&, const std::string&, int,
                           const std::string&) -> base::Status {
        return base::Error::New("probing is off");
      };
    }
  }

  std::optional<service::DetectedConfig> Detect(const base::Context& ctx,
                                                std::string_view address) override {
    auto [found, ok] = detector_.Detect(ctx, address);
    if (!ok) return std::nullopt;
    return service::DetectedConfig{found.Settings, found.Source, found.AppPasswordHint,
                                   found.AppPasswordDocURL};
  }
  model::IMAPSettings GuessDefaults(std::string_view address) override {
    return autoconfig::GuessDefaults(address);
  }
  std::string AppPasswordDocURL(std::string_view domain) override {
    return autoconfig::AppPasswordHint(domain).second;
  }

 private:
  std::shared_ptr<httpx::Doer> http_;  // kept alive for the detector's raw pointer
  autoconfig::Detector detector_;
};

// TRY returns the adapter's error to the caller early; on success the adapter is wrapped as a
// ProviderPtr. The runner and the accounts service are both given this function, so they build
// JMAP providers the same way.
base::Result<service::ProviderPtr> newJMAP(const base::Context& ctx, const std::string& session,
                                           const std::string& token,
                                           std::shared_ptr<httpx::Doer> http) {
  return service::ProviderPtr(TRY(jmap::Adapter::New(ctx, session, token, std::move(http))));
}

}  // namespace

// The callback holds a pointer to this object, so the object must stay in place for as long as the
// callback may be called. In NewApp it is a local that outlives the Prepare call.
localstorage::ExcludeFunc BackupExclusions::Func() {
  return [this](const std::string& dir) -> base::Status {
    if (auto excluded = localstorage::ExcludeFromBackup(dir); !excluded) {
      failures_.push_back(excluded.error());
    }
    return base::Ok();
  };
}

// Tries first and looks at the clock only after a failure, so even a zero wait makes one attempt.
// Only ErrLocked is retried; another error returns at once. The last pause may run past the
// deadline, and one more attempt follows it. The steady clock keeps the wait right when the system
// time is changed.
base::Result<DataDirectoryLock> DataDirectoryLock::Acquire(const std::string& data_dir,
                                                           std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto file = localstorage::LockPrivateFile(data_dir + "/varlo.lock");
    if (file) return DataDirectoryLock(std::move(*file));
    if (!base::Is(file.error(), localstorage::ErrLocked)) return file.error();
    if (std::chrono::steady_clock::now() >= until) return ErrDataDirectoryInUse;
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

base::Result<std::unique_ptr<App>> NewApp(Overrides overrides) {
  auto resolved = paths::Resolve();
  if (!resolved) logging::Fatal("resolve data directory", resolved.error());
  auto log_path = paths::LogPath();
  if (!log_path) logging::Fatal("resolve log path", log_path.error());
  auto home = paths::HomeDirectory();
  if (!home) logging::Fatal("resolve home directory", home.error());

  BackupExclusions exclusions;
  if (auto prepared = localstorage::Prepare(resolved->DataDir, resolved->DbPath, *log_path,
                                            resolved->ManagedDataDirectory, exclusions.Func());
      !prepared) {
    logging::Fatal("secure local storage", prepared.error());
  }
  // Taken before anything else touches the directory's files: a second
  // instance must not migrate, sync or send beside the first.
  auto lock = DataDirectoryLock::Acquire(resolved->DataDir, kLockWait);
  if (!lock) {
    if (base::Is(lock.error(), ErrDataDirectoryInUse)) {
      return base::Error::Wrap("another Varlo is already running with the data directory " +
                                   resolved->DataDir + "; quit it first",
                               {lock.error()});
    }
    logging::Fatal("lock data directory", lock.error());
  }
  // Attached only once the lock is held, so a start that is refused returns before it reaches the
  // running instance's log. A failure here is reported but does not stop the start.
  if (auto attached = logging::Setup(*log_path); !attached) {
    logging::Error("set up persistent logging", attached.error());
  }
  for (const base::Error& failure : exclusions.failures()) {
    logging::Error("exclude disposable local data from backup", failure);
  }

  // Migrations run here, on the one write connection.
  auto dbh = db::Open(base::Context::Background(), resolved->DbPath, sanitize::Snippet);
  if (!dbh) logging::Fatal("open database", dbh.error());
  // Opened after the write handle, so that it finds the database with its migrations already
  // applied.
  auto read_dbh = db::OpenReadOnly(resolved->DbPath);
  if (!read_dbh) logging::Fatal("open read-only database", read_dbh.error());

  // The constructor is private and NewApp is a friend, which std::make_unique is not, so the
  // object is made with a plain new.
  std::unique_ptr<App> app(new App());
  app->lock_ = std::make_unique<DataDirectoryLock>(std::move(*lock));
  app->dbh_ = std::move(*dbh);
  app->readDBH_ = std::move(*read_dbh);
  // Must come before the next line, which moves overrides away.
  app->cfg_ = overrides.config ? *overrides.config : config::Load();
  app->overrides_ = std::move(overrides);
  app->dataDir_ = resolved->DataDir;
  app->logPath_ = *log_path;
  app->gmailSecurity_ = std::make_unique<localstorage::SecurityChecker>(
      localstorage::SecurityLocations{*home, *log_path, resolved->DataDir},
      localstorage::NewNativeSecurityProbe());
  // Comes last because services() reads the fields set above: both database handles, the
  // configuration, the overrides, the two paths and the security checker.
  app->services();
  return app;
}

// Returns a copy taken under the lock. Before Startup it is the background context; afterwards it
// is the child that Shutdown cancels, so a service that asks for it at each call picks up the
// change by itself.
base::Context App::context() const {
  std::lock_guard lock(hooks_mu_);
  return ctx_;
}

// Null before Startup and from the moment Shutdown clears started_, so callers must test the
// result. The returned shared_ptr keeps the object alive for a caller still using it when Shutdown
// drops the hooks.
std::shared_ptr<service::ShellContext> App::events() const {
  std::lock_guard lock(hooks_mu_);
  return started_ ? hooks_.events : nullptr;
}

std::shared_ptr<service::Dialogs> App::dialogs() const {
  std::lock_guard lock(hooks_mu_);
  return started_ ? hooks_.dialogs : nullptr;
}

// The hook is copied under the lock and called outside it. hooks_mu_ is not recursive, so a hook
// that came back into context() or events() would otherwise deadlock.
void App::setAppearance(int mode) const {
  std::function<void(int)> set;
  {
    std::lock_guard lock(hooks_mu_);
    set = hooks_.set_appearance;
  }
  if (set) set(mode);
}

void App::services() {
  db::DB& rw = *dbh_;
  db::DB& ro = *readDBH_;
  // These getters capture this and are handed to services built long before Startup. A value read
  // here would stay the background context and null hooks for good.
  service::CtxFn ctx = [this] { return context(); };
  service::ShellFn shell = [this] { return events(); };
  service::DialogsFn dialogsFn = [this] { return dialogs(); };

  secrets_ = std::make_unique<secret::Keychain>();
  engine_ = sync::New(rw);

  service::SyncRunner::Deps runnerDeps{
      .engine = engine_.get(),
      .accounts = repo::Accounts(rw),
      .settings = repo::Settings(rw),
      .secrets = secrets_.get(),
      .shell = shell,
      .gmailSecurity = gmailSecurity_.get(),
      .config = cfg_,
  };
  runnerDeps.builders.IMAP = [](const model::Account& account, const model::IMAPSettings& settings,
                                const model::IMAPCredentials& credentials) {
    return base::Result<service::ProviderPtr>(
        imapprovider::Adapter::New(settings, credentials, account.Email));
  };
  runnerDeps.builders.GmailIMAP = [](const model::Account& account,
                                     const model::IMAPCredentials& credentials) {
    return base::Result<service::ProviderPtr>(imapprovider::NewGmail(account.Email, credentials));
  };
  runnerDeps.builders.JMAP = newJMAP;
  runner_ = std::make_unique<service::SyncRunner>(std::move(runnerDeps));
  runner_->SetNotifier(notify::New());
  // The lambdas below hold this raw pointer, so runner_ must outlive the services they are given
  // to; the destructor releases it after them.
  service::SyncRunner* runner = runner_.get();

  service::SettingsPlatform settingsPlatform;
  settingsPlatform.setAppAppearance = [this](int mode) { setAppearance(mode); };
  settings_ = std::make_unique<service::Settings>(
      rw, [runner](std::chrono::seconds d) { runner->UpdatePollInterval(d); }, ctx,
      std::move(settingsPlatform));

  // The providers, sign-in and discovery share the manager's client; the
  // runner must hold it before the accounts service is built.
  network_ = std::make_unique<netx::Manager>(netx::Config{"direct"});
  // The client is taken from the manager once and captured, so the runner gets the same object on
  // every call.
  runner_->SetHTTPClient([client = network_->Client()] { return client; });

  tracker_ = std::make_shared<activity::Tracker>();
  runner_->SetActivity(tracker_);

  // The network service's callbacks hold the tracker by raw pointer, so the destructor releases
  // networkService_ before tracker_.
  activity::Tracker* tracker = tracker_.get();
  service::NetworkDeps networkDeps;
  networkDeps.manager = network_.get();
  networkDeps.setTunnel = [tracker](const std::string& state, const std::string& detail) {
    tracker->SetTunnel(state, detail);
  };
  networkDeps.onChange = [tracker](std::function<void(const nlohmann::ordered_json&)> fn) {
    // Each snapshot is turned into ordered JSON before it is passed on, so the network service's
    // listener never handles the tracker's own type.
    tracker->OnChange(
        [fn = std::move(fn)](const activity::Snapshot& s) { fn(nlohmann::ordered_json(s)); });
  };
  networkDeps.snapshot = [tracker] { return nlohmann::ordered_json(tracker->Snapshot()); };
  networkDeps.ackErrors = [tracker] { tracker->AckErrors(); };
  networkDeps.clearErrors = [tracker] { tracker->ClearErrors(); };
  networkDeps.syncNow = [runner](const std::string& id, bool force) { runner->syncNow(id, force); };
  networkDeps.emit = [this](std::string_view event, const nlohmann::ordered_json& data) {
    // An event raised before Startup or after Shutdown has begun is dropped, not queued.
    if (auto e = events()) e->Emit(event, data);
  };
  networkDeps.ctx = ctx;
  networkService_ = std::make_unique<service::Network>(rw, std::move(networkDeps));

  // The mailbox and the search service get only the read-only handle, while the threads and remote
  // search services take both.
  mailbox_ = std::make_unique<service::Mailbox>(ro, ctx);

  service::Accounts::Deps accountDeps;
  accountDeps.db = &rw;
  accountDeps.secrets = secrets_.get();
  accountDeps.runner = runner;
  accountDeps.storage = service::NewAccountRemovalStorage(dataDir_, logPath_);
  accountDeps.ctx = ctx;
  accountDeps.config = cfg_;
  accountDeps.gmailSecurity = gmailSecurity_.get();
  accountDeps.jmap = newJMAP;
  accountDeps.imap = service::IMAPVerifiers();
  accountDeps.gmailIMAP = service::GmailIMAPVerifiers();
  accountDeps.endpoints = overrides_.endpoints;
  accountDeps.openBrowser = overrides_.openBrowser;
  accountDeps.detector = std::make_shared<autoconfigDetector>(network_->Client(), overrides_);
  accounts_ = service::NewAccounts(std::move(accountDeps));

  service::AgentsPlatform agentsPlatform;
  agentsPlatform.chooseFolder = [dialogsFn](const base::Context& c,
                                            std::string_view title) -> base::Result<std::string> {
    auto d = dialogsFn();
    if (!d) return base::Error::New("no window to choose a folder in");
    service::FolderDialogOptions opts;
    opts.Title = std::string(title);
    opts.CanCreateDirectories = true;
    return d->ChooseFolder(c, opts);
  };
  agents_ = std::make_unique<service::Agents>(rw, ctx, std::move(agentsPlatform));
  // The server does not exist yet, and may never start, so the hook tests the pointer at each
  // call. It keeps the mutex during CloseConnections so that Shutdown cannot move the server out
  // and destroy it in the middle of the call.
  agents_->setOnDisable([this] {
    std::lock_guard lock(agentServer_mu_);
    if (agentServer_) agentServer_->CloseConnections();
  });

  service::ComposeEnv composeEnv;
  composeEnv.desktop.open = service::openPath;
  composeEnv.desktop.copyFileToClipboard = service::copyFileToClipboard;
  composeEnv.desktop.saveBytesAs = [dialogsFn](
                                       const base::Context& c, const std::string& name,
                                       std::string_view bytes) -> base::Result<std::string> {
    auto d = dialogsFn();
    // Without a window the result is a success with an empty string, unlike the folder choice
    // above, which returns an error.
    if (!d) return std::string();
    return service::saveBytesAs(c, *d, name, bytes);
  };
  compose_ = std::make_unique<service::Compose>(rw, *runner, *settings_, dataDir_, ctx,
                                                std::move(composeEnv));
  actions_ = std::make_unique<service::Actions>(rw, ctx, runner);

  remoteImages_ =
      overrides_.remoteImagesFromLoopback
          ? service::newRemoteImageFetcherWithAddressCheck([](const service::ipAddress& ip) {
              const bool loopback =
                  ip.v4 ? ip.bytes[0] == 127 : ip == *service::ipAddress::Parse("::1");
              return loopback || service::publicAddress(ip);
            })
          : service::newRemoteImageFetcher();
  service::remoteImageFetcher* images = remoteImages_.get();
  threads_ = std::make_unique<service::Threads>(
      rw, ro, ctx, runner,
      [images](const base::Context& c, const std::string& url) { return images->fetch(c, url); });
  meetings_ = std::make_unique<service::Meetings>(rw, *runner, ctx);
  service::AttachmentsPlatform attachmentsPlatform = service::AttachmentsPlatform::System();
  attachmentsPlatform.copyFileToClipboard = service::copyFileToClipboard;
  attachments_ = std::make_unique<service::Attachments>(rw, *runner, dataDir_, ctx, dialogsFn,
                                                        std::move(attachmentsPlatform));
  search_ = std::make_unique<service::Search>(ro, ctx, runner);
  desktopSearch_ = std::make_unique<service::DesktopSearch>(*search_);
  remoteSearch_ = std::make_unique<service::RemoteSearch>(rw, ro, ctx, runner, actions_.get());
  contacts_ = std::make_unique<service::Contacts>(rw, ctx);
  // A null from getenv is turned into an empty string, because building a std::string from a null
  // pointer is undefined.
  updates_ = overrides_.version.empty()
                 ? service::NewUpdates()
                 : service::newUpdatesFrom(overrides_.version, [](const char* n) {
                     const char* v = std::getenv(n);
                     return std::string(v ? v : "");
                   });
  print_ = std::make_unique<service::Print>(
      ctx, dialogsFn,
      overrides_.printNative ? overrides_.printNative
                             : service::PrintNativeFn(service::printDocument),
      overrides_.exportNative ? overrides_.exportNative
                              : service::ExportNativeFn(service::exportDocumentPDF));

  // Built once the services it borrows exist, since it copies their raw pointers; moving it up
  // would hand it nulls, and newAgentBackend would quietly leave out accounts, search or
  // attachments.
  agentBackend_ =
      std::make_unique<agentserver::Backend>(newAgentBackend({.ro = &ro,
                                                              .rw = &rw,
                                                              .ctx = ctx,
                                                              .shell = shell,
                                                              .runner = runner,
                                                              .accounts = accounts_.get(),
                                                              .agents = agents_.get(),
                                                              .actions = actions_.get(),
                                                              .compose = compose_.get(),
                                                              .search = search_.get(),
                                                              .attachments = attachments_.get()}));

  // Built last, because it takes the plain pointers of all the bound services. The destructor
  // releases it first for the same reason.
  registry_ = std::make_unique<shell::Registry>(BindServices({
      .Mailbox = mailbox_.get(),
      .Threads = threads_.get(),
      .Accounts = accounts_.get(),
      .Actions = actions_.get(),
      .Compose = compose_.get(),
      .Meetings = meetings_.get(),
      .Attachments = attachments_.get(),
      .DesktopSearch = desktopSearch_.get(),
      .RemoteSearch = remoteSearch_.get(),
      .Contacts = contacts_.get(),
      .Settings = settings_.get(),
      .Network = networkService_.get(),
      .Updates = updates_.get(),
      .Print = print_.get(),
      .Agents = agents_.get(),
  }));
}

// Both mutexes are held while the state changes, shutdown_mu_ first, so a start and a shutdown
// cannot interleave here. Shutdown never holds the two together, so no opposite order exists.
// After a Shutdown this does nothing. The child context lets Shutdown cancel the services' work
// without cancelling the host's own context.
void App::Startup(base::Context ctx, ShellHooks hooks) {
  {
    std::lock_guard lock(shutdown_mu_);
    if (shut_down_ || started_) return;
    std::lock_guard hooks_lock(hooks_mu_);
    auto [child, cancel] = base::Context::WithCancel(ctx);
    ctx_ = child;
    cancel_ctx_ = cancel;
    hooks_ = std::move(hooks);
    started_ = true;
  }
  if (settings_) {
    if (auto theme = settings_->Theme(); !theme) {
      logging::Error("read theme preference", theme.error());
    } else {
      service::ApplyNativeTheme(*theme, [this](int mode) { setAppearance(mode); });
    }
  }
  // Before polling starts, whose first step uploads every draft not yet on
  // the server: a draft a window started but never showed must not get
  // there.
  if (compose_) {
    if (auto swept = compose_->SweepUnwrittenDrafts(); !swept) {
      logging::Error("sweep unwritten drafts", swept.error());
    } else if (*swept > 0) {
      logging::Printf("unwritten drafts swept: %d", *swept);
    }
  }
  if (runner_) runner_->StartPolling(context());
  startAgentServer();
  // Run as a runner task so that Startup need not wait for the refresh; the runner's Close in
  // Shutdown then covers it as well.
  if (runner_ && agents_) {
    runner_->startBackground([agents = agents_.get()] { agents->RefreshAgentSkills(); });
  }
}

void App::startAgentServer() {
  if (!agentBackend_ || !agents_) return;
  // The desktop:: prefix is needed, as the bare name would find this member function. The server
  // is started outside the mutex and only stored under it, so a slow start does not block the
  // switch-off hook. A null result is stored as it is, and later users test for it.
  auto server = desktop::startAgentServer(dataDir_, *agentBackend_, *agents_);
  std::lock_guard lock(agentServer_mu_);
  agentServer_ = std::move(server);
}

bool App::Shutdown(bool callers_ended) {
  {
    std::lock_guard lock(shutdown_mu_);
    // stopped_ starts as false, so until the first call has finished, another call is told that
    // work may still be running.
    if (shut_down_) return stopped_;
    shut_down_ = true;
  }
  // From here events() and dialogs() return null, so the flush below can no longer reach the page
  // or open a dialog, although the hooks are dropped later.
  started_ = false;
  std::unique_ptr<agentserver::Server> server;
  {
    std::lock_guard lock(agentServer_mu_);
    // Moved out under the mutex and closed outside it, so that waiting in Close does not hold up
    // the switch-off hook, which finds a null pointer from now on.
    server = std::move(agentServer_);
  }
  // Handlers that outlive their cancelled requests keep the server's
  // object (and what they use) alive until the end of the process.
  bool agents_ended = true;
  if (server) {
    base::Status closed = server->Close();
    logging::Error("close agent server", closed);
    if (!closed) {
      agents_ended = false;
      lingering_agent_server_ = std::move(server);
    }
  }
  // Must come before the cancel below: the actions leaving their undo window are dispatched under
  // the services' context, which has to be live for that.
  if (runner_) runner_->FlushDelayed(kFlushTimeout);
  // The page's calls still running end now, before the handles they use
  // close.
  base::CancelFunc cancel;
  {
    std::lock_guard lock(hooks_mu_);
    // Taken out under the mutex but called after it is released, so that work woken by the cancel
    // can call context() without waiting on this thread. It is empty when Startup never ran, hence
    // the test before the call.
    cancel = std::move(cancel_ctx_);
    hooks_ = {};
  }
  if (cancel) cancel();
  // Syncs, sends and the flush's dispatches still waiting on a server are
  // cancelled, not waited for: the outbox keeps each send's state across
  // an end at any point, and the next start carries on.
  base::Status runner_stopped;
  if (runner_) runner_stopped = runner_->Close(kRunnerCloseTimeout);
  // Removes the change listener that the network service can install through networkDeps.onChange,
  // so later tracker changes no longer call into it.
  if (tracker_) tracker_->OnChange(nullptr);
  // One kind of unfinished work is enough. If the callers and the runner have ended but one agent
  // handler has not, the network manager and both database handles stay open and the answer is
  // false.
  if (!callers_ended || !agents_ended || !runner_stopped) {
    // Closing the handles under work that still runs would pull them from
    // under it; the process's end closes them instead.
    if (!runner_stopped) logging::Error("stop background tasks", runner_stopped);
    logging::Print("shutdown left work running: the process ends without closing the database");
    std::lock_guard lock(shutdown_mu_);
    return stopped_ = false;
  }
  if (network_) network_->Close();
  if (readDBH_) logging::Error("close read-only database", readDBH_->Close());
  if (dbh_) logging::Error("close database", dbh_->Close());
  std::lock_guard lock(shutdown_mu_);
  return stopped_ = true;
}

// The resets are written out because C++ destroys members in reverse order of declaration, which
// here is not the reverse order of building. A new service needs its own line, above those of the
// objects it holds pointers to.
App::~App() {
  Shutdown();
  // Users before what they use: nothing below may run a task any more, but
  // each object's destructor may still touch what it was given.
  registry_.reset();
  lingering_agent_server_.reset();  // waits for its last handlers
  agentBackend_.reset();
  print_.reset();
  updates_.reset();
  contacts_.reset();
  remoteSearch_.reset();
  desktopSearch_.reset();
  search_.reset();
  attachments_.reset();
  meetings_.reset();
  threads_.reset();
  // Goes after threads_, whose fetch callback holds a raw pointer to it. It is declared later than
  // threads_, so the default order would destroy it first.
  remoteImages_.reset();
  actions_.reset();
  compose_.reset();
  agents_.reset();
  accounts_.reset();
  mailbox_.reset();
  networkService_.reset();
  settings_.reset();
  // Goes after the services that borrow it, and before the engine, the secrets and the security
  // checker, which it was given as raw pointers.
  runner_.reset();
  tracker_.reset();
  network_.reset();
  engine_.reset();
  secrets_.reset();
  gmailSecurity_.reset();
  readDBH_.reset();
  // The write handle goes after all the repositories and services built over it.
  dbh_.reset();
  // Goes last, so that an instance waiting in Acquire cannot get the directory while this one
  // still has the database open. The default order would drop the lock before dbh_, as lock_ is
  // declared after it.
  lock_.reset();
}

}  // namespace varlo::desktop
