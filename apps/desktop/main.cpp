// The desktop program: the window over the program object. It reads no
// command line.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/shell/assets.h"
#include "internal/shell/window.h"

int main() {
  using namespace varlo;
  // Nothing is touched without a display: there would be no window.
  if (auto display = shell::OpenDisplay(); !display) {
    std::fputs(
        "varlo: no display to show the window on (DISPLAY or WAYLAND_DISPLAY is unset or "
        "unreachable); Varlo needs a graphical session\n",
        stderr);
    return 1;
  }
  // A second copy on the same data directory raises the first one's window
  // and ends, before it reaches the directory; an unresolvable directory is
  // reported by NewApp.
  auto resolved = paths::Resolve();
  shell::Application application(shell::ApplicationIdFor(resolved ? resolved->DataDir : ""));
  if (application.RaiseRunning()) {
    std::fputs("varlo: Varlo is already running; its window was raised\n", stderr);
    return 0;
  }
  auto made = desktop::NewApp();
  if (!made) {
    std::fprintf(stderr, "varlo: %s\n", made.error().text().c_str());
    return base::Is(made.error(), desktop::ErrDataDirectoryInUse) ? desktop::kExitAlreadyRunning
                                                                  : 1;
  }
  std::unique_ptr<desktop::App> app = std::move(*made);

  shell::WindowOptions opts;
  opts.data_dir = app->data_dir();
  opts.find_asset = shell::FindAsset;
  opts.call = [&app](std::string_view name, std::string_view args) {
    return app->registry().Call(name, args);
  };
  opts.open_external = [&app](const std::string& url) {
    auto opened =
        app->registry().Call("Settings.OpenExternalURL", nlohmann::json::array({url}).dump());
    if (!opened) logging::Error("open external link", opened.error());
  };
  opts.startup = [&app](base::Context ctx, shell::WindowHooks hooks) {
    app->Startup(std::move(ctx),
                 desktop::ShellHooks{std::move(hooks.events), std::move(hooks.dialogs),
                                     std::move(hooks.set_appearance)});
  };
  opts.started = [&app] { return app->started(); };
  // Whether the ordered shutdown stopped everything it had to; when work
  // is still running, destroying the App would wait for it.
  bool stopped = true;
  opts.shutdown = [&app, &stopped](bool calls_ended) { stopped = app->Shutdown(calls_ended); };
  // WebKitWebDriver may drive the window only when a test asks for it.
  const char* automation = std::getenv("VARLO_AUTOMATION");
  opts.automation = automation != nullptr && std::string(automation) == "1";
  int status = application.Run(std::move(opts));
  if (status != 0) {
    logging::Error("run desktop application",
                   base::Error::New("the window ended with status " + std::to_string(status)));
  }
  if (!stopped) std::_Exit(status);
  return status;
}
