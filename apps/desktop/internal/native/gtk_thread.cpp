/*
 * Moves work from other threads onto the one that runs GLib's default main context.
 * PostToGtkThread queues the work and returns; RunOnGtkThread posts a wrapper around it and waits
 * up to a limit. A state guarded by a mutex and shared by both sides settles what happens when
 * time runs out.
 */
#include "internal/native/gtk_thread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace varlo::native {

namespace {

gboolean RunPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// GLib calls this when it lets go of the callback, so the function is freed even if it did not
// run.
void DeletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool OnGtkThread() { return g_main_context_is_owner(g_main_context_default()); }

void PostToGtkThread(std::function<void()> work) {
  // An idle source attached to the default context explicitly: invoking on
  // it could run the work right here when no loop holds the context.
  GSource* source = g_idle_source_new();
  // Idle sources have a lower priority by default; this puts the work level with ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunPosted, new std::function<void()>(std::move(work)),
                        DeletePosted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool RunOnGtkThread(std::function<void()> work, std::chrono::milliseconds limit) {
  // Waiting here would block the very thread that has to run the work.
  if (OnGtkThread()) return false;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
  };
  auto state = std::make_shared<State>();
  PostToGtkThread([state, work = std::move(work)] {
    {
      std::lock_guard lock(state->mu);
      if (state->abandoned) return;
    }
    // Runs without the lock, so that slow work does not keep the caller from timing out.
    work();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  if (state->cv.wait_for(lock, limit, [&] { return state->done; })) return true;
  // Work that has not begun will now be skipped; work already begun still finishes, so false means
  // only that it was not done in time.
  state->abandoned = true;
  return false;
}

}  // namespace varlo::native
