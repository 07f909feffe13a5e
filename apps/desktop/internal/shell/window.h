// The desktop window: a GtkApplication with one WebKitWebView showing the
// embedded page, a header bar with the View menu, the bridge between the
// page and the program's bound methods, the native dialogs and theme, and
// the ordered shutdown that every way of ending the program takes.
//
// The shipped program and the window's tests use the same code; the tests
// drive it through WebKitWebDriver when automation is allowed.
//
// Thread-safety: OpenDisplay, Application and its Run are for the main
// thread, which becomes the GTK thread. The hooks handed to `startup` may
// be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/service/common/shell.h"
#include "internal/service/desktop/dialogs.h"
#include "internal/shell/assets.h"

typedef struct _GtkApplication GtkApplication;

namespace varlo::shell {

// Names the program "varlo" (its window class) and initialises GTK.
// Errors: "no display" when no display can be opened.
base::Status OpenDisplay();

// The application id of the program for one data directory, so a second
// copy on the same directory finds the first and a copy on another
// directory (another profile) runs beside it: "app.varlo.Varlo.p" and 16
// hexadecimal digits of the directory's SHA-256.
std::string ApplicationIdFor(std::string_view data_dir);

// What the window gives the program once it exists.
struct WindowHooks {
  std::shared_ptr<service::ShellContext> events;  // events to the page
  std::shared_ptr<service::Dialogs> dialogs;      // native dialogs over the window
  // 1 light, 2 dark, anything else follows the system. Applied at once on
  // the GTK thread, else queued for it.
  std::function<void(int)> set_appearance;
};

struct WindowOptions {
  // Web storage (the page's local storage) lives in "<data_dir>/web"; an
  // empty value keeps it in memory.
  std::string data_dir;
  // Runs one bound method on a call thread: the JSON text of the result,
  // or an error whose text the page gets.
  std::function<base::Result<std::string>(std::string_view name, std::string_view args_json)> call;
  // The embedded page's file at a path ("/" is the index), or null.
  std::function<const Asset*(std::string_view path)> find_asset;
  // Hands a web or mail link the user followed to the desktop (call thread).
  std::function<void(const std::string& url)> open_external;
  // Called on the GTK thread once the window exists and before it is
  // shown, so a dark theme is applied before the first paint.
  std::function<void(base::Context ctx, WindowHooks hooks)> startup;
  // Whether the program has started: the menu's items send nothing before.
  std::function<bool()> started;
  // Called on a thread of its own during the ordered shutdown, after the
  // page saved its drafts and the page's calls were cancelled and given a
  // second to end: `calls_ended` is false when some are still running.
  // Run returns once it has returned.
  std::function<void(bool calls_ended)> shutdown;
  // Lets WebKitWebDriver drive the window (tests only).
  bool automation = false;
};

// The GtkApplication. With a session bus it is unique per id: a second
// process with the same id raises the first one's window instead.
class Application {
 public:
  explicit Application(const std::string& id);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // True when another process already runs under the id; it has been
  // asked to raise its window.
  bool RaiseRunning();

  // Shows the window and runs until the ordered shutdown has finished.
  // Returns the exit status.
  int Run(WindowOptions opts);

 private:
  GtkApplication* app_ = nullptr;
};

}  // namespace varlo::shell
