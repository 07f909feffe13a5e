// varlo-testhost: the program's start-up, services and registry served on
// 127.0.0.1 for the page's tests in a browser (built, never installed).
//
//   varlo-testhost [--assets DIR] [--dialogs FILE] [--services FILE] [--port N]
//                  [--startup-only]
//
// --assets serves the page from a folder instead of the files built into
// the program; --dialogs (or VARLO_TESTHOST_DIALOGS) names the script that
// answers the native dialogs; --services (or VARLO_TESTHOST_SERVICES) names a
// JSON object that points sign-in and discovery at loopback fakes (see
// LoadOverrides); --startup-only starts and ends the program
// without serving (the start-up checks use it). VARLO_TESTHOST_VERSION makes
// the program pose as that release, so its release check runs (against
// VARLO_API). When ready it prints one
// JSON line: {"url":"http://127.0.0.1:PORT/?token=…","token":"…","port":PORT}.
// POST /api/quit, SIGTERM and SIGINT run the program's ordered shutdown.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "app.h"
#include "cmd/varlo-testhost/testhost.h"
#include "internal/base/context.h"
#include "internal/config/config.h"
#include "internal/logging/logging.h"
#include "internal/procx/process.h"
#include "internal/service/desktop/dialogs.h"
#ifdef VARLO_HAVE_EMBEDDED_ASSETS
#include "internal/shell/assets.h"
#endif

namespace {

using namespace varlo;

struct Flags {
  std::string assets;
  std::string dialogs;
  std::string services;
  int port = 0;
  bool startup_only = false;
};

int Usage(std::string_view why) {
  std::fprintf(stderr,
               "varlo-testhost: %.*s\nusage: varlo-testhost [--assets DIR] [--dialogs FILE] "
               "[--services FILE] [--port N] [--startup-only]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

testhost::AssetSource EmbeddedAssets() {
#ifdef VARLO_HAVE_EMBEDDED_ASSETS
  return [](std::string_view path) -> std::optional<testhost::AssetFile> {
    const shell::Asset* a = shell::FindAsset(path);
    if (a == nullptr) return std::nullopt;
    return testhost::AssetFile{std::string(a->mime), std::string(a->data)};
  };
#else
  return nullptr;
#endif
}

// The dialogs the script answers, each logged as it is asked, so that a
// browser test reads from the host's log what the program showed.
class LoggedDialogs : public service::Dialogs {
 public:
  explicit LoggedDialogs(std::shared_ptr<service::Dialogs> inner) : inner_(std::move(inner)) {}

  base::Result<std::string> SaveFile(const base::Context& ctx,
                                     const service::SaveDialogOptions& opts) override {
    logging::Printf("testhost: dialog: kind=save title=%q suggested=%q", opts.Title,
                    opts.DefaultFilename);
    return inner_->SaveFile(ctx, opts);
  }
  base::Result<std::string> ChooseFolder(const base::Context& ctx,
                                         const service::FolderDialogOptions& opts) override {
    logging::Printf("testhost: dialog: kind=folder title=%q", opts.Title);
    return inner_->ChooseFolder(ctx, opts);
  }
  base::Status ShowMessage(const base::Context& ctx,
                           const service::MessageDialogOptions& opts) override {
    logging::Printf("testhost: dialog: kind=message title=%q message=%q", opts.Title, opts.Message);
    return inner_->ShowMessage(ctx, opts);
  }

 private:
  std::shared_ptr<service::Dialogs> inner_;
};

// The test host has no GTK main loop for the program's renderers, and no
// printer: a print is logged, and a PDF is written by a headless chromium
// when the services file names one.
base::Status LogPrint(const std::string& html, const std::string& title) {
  logging::Printf("testhost: print: title=%q bytes=%d", title, html.size());
  return base::Ok();
}

service::ExportNativeFn ChromiumExport(std::string chromium) {
  return [chromium](const std::string& html, const std::string& destination) -> base::Status {
    if (chromium.empty()) return base::Error::New("the test host has no PDF renderer");
    std::error_code ec;
    std::string base_dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) return base::Errorf("pdf renderer: %s", ec.message());
    std::string dir_template = base_dir + "/varlo-testhost-pdf-XXXXXX";
    if (::mkdtemp(dir_template.data()) == nullptr)
      return base::Error::New("pdf renderer: no folder");
    std::filesystem::path dir(dir_template);
    struct Cleanup {
      std::filesystem::path dir;
      ~Cleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    } cleanup{dir};
    {
      std::ofstream out(dir / "document.html", std::ios::binary);
      out << html;
      if (!out) return base::Error::New("pdf renderer: the document could not be written");
    }
    procx::RunOptions opts;
    opts.timeout = std::chrono::seconds(60);
    auto run =
        procx::Run(base::Context::Background(), chromium,
                   {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--user-data-dir=" + (dir / "profile").string(), "--no-pdf-header-footer",
                    "--print-to-pdf=" + destination, "file://" + (dir / "document.html").string()},
                   opts);
    if (!run.status) return base::Errorf("pdf renderer: %w", run.status.error());
    return base::Ok();
  };
}

base::Result<std::shared_ptr<service::Dialogs>> LoadDialogs(const std::string& path) {
  if (path.empty())
    return std::shared_ptr<service::Dialogs>(
        std::make_shared<LoggedDialogs>(std::make_shared<service::ScriptedDialogs>()));
  std::ifstream in(path);
  if (!in) return base::Errorf("dialogs: cannot read %s", path);
  std::ostringstream text;
  text << in.rdbuf();
  return std::shared_ptr<service::Dialogs>(
      std::make_shared<LoggedDialogs>(TRY(service::ScriptedDialogsFromJSON(text.str()))));
}

// The services file: an object whose keys are all optional.
//   google_client_id, google_client_secret, microsoft_client_id  OAuth clients
//   google_auth_url, google_token_url, gmail_base_url, google_revoke_url,
//   microsoft_identity_base, graph_endpoint, fastmail_session     endpoints
//   allow_loopback_http_session   a plain-HTTP session on loopback is accepted
//   ispdb_base, autoconfig_urls (["http://127.0.0.1:N/{domain}/config.xml"])
//   probe_guesses                 false: guessed servers are never dialled
//   remote_images_from_loopback   true: remote images may come from loopback
//   browser_log                   each consent page's address is appended to
//                                 this file as a line instead of opening it
//   pdf_renderer                  a chromium that writes exported PDFs
base::Result<desktop::Overrides> LoadOverrides(const std::string& path) {
  desktop::Overrides o;
  o.printNative = LogPrint;
  o.exportNative = ChromiumExport("");
  if (path.empty()) return o;
  std::ifstream in(path);
  if (!in) return base::Errorf("services: cannot read %s", path);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return base::Errorf("services: %s is not a JSON object", path);
  auto text = [&](const char* key) { return j.value(key, std::string()); };
  if (j.contains("google_client_id") || j.contains("microsoft_client_id")) {
    config::Config c = config::Load();
    if (j.contains("google_client_id")) c.GoogleClientID = text("google_client_id");
    if (j.contains("google_client_secret")) c.GoogleClientSecret = text("google_client_secret");
    if (j.contains("microsoft_client_id")) c.MicrosoftClientID = text("microsoft_client_id");
    o.config = c;
  }
  o.endpoints.GoogleAuthURL = text("google_auth_url");
  o.endpoints.GoogleTokenURL = text("google_token_url");
  o.endpoints.GmailBaseURL = text("gmail_base_url");
  o.endpoints.GoogleRevokeURL = text("google_revoke_url");
  o.endpoints.MicrosoftIdentityBase = text("microsoft_identity_base");
  o.endpoints.GraphEndpoint = text("graph_endpoint");
  o.endpoints.FastmailSession = text("fastmail_session");
  o.endpoints.AllowLoopbackHTTPSession = j.value("allow_loopback_http_session", false);
  o.ispdbBase = text("ispdb_base");
  if (auto urls = j.find("autoconfig_urls"); urls != j.end() && urls->is_array()) {
    for (const auto& u : *urls) {
      if (u.is_string()) o.autoconfigURLs.push_back(u.get<std::string>());
    }
  }
  o.probeGuesses = j.value("probe_guesses", true);
  o.remoteImagesFromLoopback = j.value("remote_images_from_loopback", false);
  o.exportNative = ChromiumExport(text("pdf_renderer"));
  if (std::string log = text("browser_log"); !log.empty()) {
    auto mu = std::make_shared<std::mutex>();
    o.openBrowser = [log, mu](const std::string& url) {
      std::lock_guard lock(*mu);
      std::ofstream out(log, std::ios::app);
      out << url << "\n";
    };
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (const char* d = std::getenv("VARLO_TESTHOST_DIALOGS")) flags.dialogs = d;
  if (const char* s = std::getenv("VARLO_TESTHOST_SERVICES")) flags.services = s;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--startup-only") {
      flags.startup_only = true;
    } else if (arg == "--assets" || arg == "--dialogs" || arg == "--services" || arg == "--port") {
      const char* v = value();
      if (v == nullptr) return Usage(std::string(arg) + " needs a value");
      if (arg == "--assets") flags.assets = v;
      if (arg == "--dialogs") flags.dialogs = v;
      if (arg == "--services") flags.services = v;
      if (arg == "--port") {
        char* end = nullptr;
        long port = std::strtol(v, &end, 10);
        if (*end != '\0' || port < 0 || port > 65535) return Usage("--port needs a port number");
        flags.port = static_cast<int>(port);
      }
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }

  // Only this thread takes the signals that end the program, so the ordered
  // shutdown runs here and not inside whatever thread they hit.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGUSR1);  // POST /api/quit
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  auto dialogs = LoadDialogs(flags.dialogs);
  if (!dialogs) {
    std::fprintf(stderr, "varlo-testhost: %s\n", dialogs.error().text().c_str());
    return 2;
  }

  auto overrides = LoadOverrides(flags.services);
  if (!overrides) {
    std::fprintf(stderr, "varlo-testhost: %s\n", overrides.error().text().c_str());
    return 2;
  }
  if (const char* v = std::getenv("VARLO_TESTHOST_VERSION")) overrides->version = v;

  auto app = desktop::NewApp(std::move(*overrides));
  if (!app) {
    std::fprintf(stderr, "varlo-testhost: %s\n", app.error().text().c_str());
    return base::Is(app.error(), desktop::ErrDataDirectoryInUse) ? desktop::kExitAlreadyRunning : 1;
  }
  if (flags.startup_only) {
    (*app)->Shutdown();
    return 0;
  }

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  testhost::Host::Options options;
  options.registry = &(*app)->registry();
  options.assets = flags.assets.empty() ? EmbeddedAssets() : testhost::FolderAssets(flags.assets);
  pthread_t main_thread = pthread_self();
  options.on_quit = [main_thread] { pthread_kill(main_thread, SIGUSR1); };
  auto host = std::make_shared<testhost::Host>(std::move(options));
  if (auto started = host->Start(flags.port); !started) {
    std::fprintf(stderr, "varlo-testhost: %s\n", started.error().text().c_str());
    return 1;
  }
  (*app)->Startup(ctx, {.events = host, .dialogs = *dialogs, .set_appearance = [](int mode) {
                          logging::Printf("testhost: appearance set: mode=%d", mode);
                        }});
  std::printf("%s\n", host->ReadyLine().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&quit, &sig);
  logging::Printf("testhost: quitting: signal=%d", sig);
  (*app)->Shutdown();
  cancel();
  host->Stop();
  app->reset();
  return 0;
}
