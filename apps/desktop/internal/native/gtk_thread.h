// Handing work from worker threads to the GTK thread.
//
// The GTK thread is the one that runs the default main context's loop (the
// program's main thread once the window is up). GTK and WebKit objects are
// only ever touched there; the services' worker threads queue work for it
// with these functions and wait, boundedly, for what they need back.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace varlo::native {

// True on the thread that is running the default main context.
bool OnGtkThread();

// Queues `work` for the GTK thread and returns at once. It runs on the next
// turn of the loop, or never when no loop runs.
void PostToGtkThread(std::function<void()> work);

// Runs `work` on the GTK thread and waits for it, at most `limit`. False
// when it had not finished by then: work that had not started is dropped,
// work under way finishes unobserved. On the GTK thread itself it fails at
// once, since the wait would wait for itself.
bool RunOnGtkThread(std::function<void()> work, std::chrono::milliseconds limit);

}  // namespace varlo::native
