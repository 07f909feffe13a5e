// The window with a stand-in program behind it, for the window's own tests
// and benchmarks: a few bound methods that echo, fail, stall, emit events
// and answer large replies, a tiny page, and a start-up the test can hold
// back. Driven through WebKitWebDriver (VARLO_AUTOMATION=1).
//
// Environment: TESTAPP_DIR (web storage and the "marks" file),
// TESTAPP_DEFER_STARTUP=1 (the program counts as started only after
// "Test.Start"), TESTAPP_THEME ("dark" or "light", applied at start-up).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "internal/shell/window.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using varlo::base::Error;
using varlo::base::Result;

constexpr std::string_view kIndex = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Varlo</title>
<link rel="stylesheet" href="/style.css"></head>
<body><div id="root">window test page</div><script type="module" src="/app.js"></script></body></html>
)html";
constexpr std::string_view kStyle =
    "html{background:#f5f5f5;color:#111}"
    "@media (prefers-color-scheme: dark){html{background:#171717;color:#eee}}";
// The ready marker is set last, once the handlers are registered, so a test that waits for it
// knows later events will land in testEvents, in arrival order. If window.varloShell is absent,
// the loop throws and the marker never appears.
constexpr std::string_view kScript =
    "window.testEvents = [];"
    "for (const name of ['menu:command-palette', 'menu:keyboard-shortcuts', 'sync:updated', "
    "'test:event'])"
    "  window.varloShell.on(name, (data) => window.testEvents.push({name, data}));"
    "document.getElementById('root').dataset.ready = '1';";

const varlo::shell::Asset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", kIndex},
    {"/style.css", "text/css; charset=utf-8", kStyle},
    {"/app.js", "text/javascript; charset=utf-8", kScript},
};

// Matches paths exactly, with "/" as the one alias. The pointer refers to the static table, so it
// stays valid for the whole run; an unknown path gives nullptr.
const varlo::shell::Asset* Find(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& a : kAssets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// An unset variable and an empty one both come back as "", so callers can't tell them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct Program {
  std::atomic<bool> started{false};
  std::mutex mu;
  varlo::shell::WindowHooks hooks;
  varlo::base::Context ctx = varlo::base::Context::Background();
  std::string dir;

  // Yields null until the program counts as started. The returned shared_ptr is a copy made under
  // the lock, so the caller can emit after the lock is released.
  std::shared_ptr<varlo::service::ShellContext> events() {
    std::lock_guard lock(mu);
    return started ? hooks.events : nullptr;
  }

  Result<std::string> Call(std::string_view name, std::string_view args_text) {
    // With exceptions turned off, malformed text such as "[1" parses to a discarded value, which
    // is not an array, so the check below rejects it along with valid non-arrays such as "{}".
    json args = json::parse(args_text, nullptr, false);
    if (!args.is_array()) return Error::New("arguments are not a JSON array");
    // at() throws when an argument is missing and get() when its type is wrong; the handler below
    // turns both into an ordinary error reply, so the branches need no checks of their own.
    try {
      if (name == "Test.Echo") return args.at(0).dump();
      if (name == "Test.Fail") return Error::New("the test method failed");
      // Counts UTF-8 bytes, not characters: ["é"] gives 2.
      if (name == "Test.Length") return std::to_string(args.at(0).get<std::string>().size());
      if (name == "Test.Mark") {
        // Leaves a line in "<dir>/marks", so a test sees what ran even
        // after the program ended.
        std::lock_guard lock(mu);
        std::ofstream(dir + "/marks", std::ios::app) << args.at(0).get<std::string>() << "\n";
        return std::string("true");
      }
      if (name == "Test.Start") {
        started = true;
        return std::string("true");
      }
      if (name == "Test.Sleep") {
        // Stalls like a call waiting on a peer, until its time passes or
        // the window's context ends.
        ctx.WaitFor(std::chrono::milliseconds(args.at(0).get<int>()));
        return std::string("true");
      }
      if (name == "Test.Emit") {
        // Before start-up completes the event is dropped, yet the reply is still "true".
        if (auto e = events()) e->Emit(args.at(0).get<std::string>(), args.at(1));
        return std::string("true");
      }
      if (name == "Test.Rows") {
        // Rows shaped like a thread list's.
        int n = args.at(0).get<int>();
        // Starting from an explicit array makes a count of zero or less reply "[]" rather than
        // "null". The ordered type keeps the keys as written below.
        ordered_json rows = ordered_json::array();
        for (int i = 0; i < n; ++i) {
          // Values depend only on the index, so equal counts give equal replies. Row 10 has id
          // "t_000000000000000a", message_count 4 (10 % 7 + 1), unread false and has_attachments
          // true.
          rows.push_back(
              {{"id", fmt::format("t_{:016x}", i)},
               {"account_id", "acc_1"},
               {"subject",
                fmt::format("Quarterly report {}: numbers, plans and the next steps", i)},
               {"snippet",
                "Hi all, attached are the figures we talked about on Monday. "
                "Let me know if anything looks off before Friday."},
               {"participants",
                {{{"name", "Ada Lovelace"}, {"email", "ada@example.com"}},
                 {{"name", "Charles Babbage"}, {"email", "cb@example.com"}}}},
               {"message_count", i % 7 + 1},
               {"unread", i % 3 == 0},
               {"starred", false},
               {"has_attachments", i % 5 == 0},
               {"last_message_at", "2026-03-01T09:05:00Z"},
               {"folder_ids", {"f_inbox"}}});
        }
        return rows.dump();
      }
    } catch (const std::exception& e) {
      return Error::New(std::string("bad arguments: ") + e.what());
    }
    return Error::New("unknown method " + std::string(name));
  }
};

}  // namespace

int main() {
  if (!varlo::shell::OpenDisplay()) {
    std::fputs("window-testapp: no display\n", stderr);
    return 1;
  }
  // Declared before the application because the callbacks below capture it by reference, and so
  // destroyed after it.
  Program program;
  program.dir = Env("TESTAPP_DIR");
  varlo::shell::Application app(varlo::shell::ApplicationIdFor(program.dir));
  if (app.RaiseRunning()) {
    std::fputs("window-testapp: already running; raised its window\n", stderr);
    return 0;
  }
  varlo::shell::WindowOptions opts;
  opts.data_dir = program.dir;
  opts.automation = Env("VARLO_AUTOMATION") == "1";
  opts.find_asset = Find;
  opts.call = [&](std::string_view name, std::string_view args) {
    return program.Call(name, args);
  };
  // Hooks and context are stored before started is set, so a caller that sees the flag set here
  // also finds the hooks. The theme applies even when the start is deferred; other values leave
  // the appearance alone.
  opts.startup = [&](varlo::base::Context ctx, varlo::shell::WindowHooks hooks) {
    {
      std::lock_guard lock(program.mu);
      program.ctx = ctx;
      program.hooks = hooks;
    }
    std::string theme = Env("TESTAPP_THEME");
    if (theme == "dark") hooks.set_appearance(2);
    if (theme == "light") hooks.set_appearance(1);
    if (Env("TESTAPP_DEFER_STARTUP") != "1") program.started = true;
  };
  opts.started = [&] { return program.started.load(); };
  // Takes the same lock as Test.Mark, so the two never write to the file at once. Without a
  // directory nothing is recorded.
  opts.shutdown = [&](bool) {
    if (program.dir.empty()) return;
    std::lock_guard lock(program.mu);
    std::ofstream(program.dir + "/marks", std::ios::app) << "shutdown\n";
  };
  return app.Run(std::move(opts));
}
