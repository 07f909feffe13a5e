#include "internal/auth/loopback.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <httplib.h>

#include "internal/auth/callback_page.h"
#include "internal/auth/pkce.h"
#include "internal/base/format.h"
#include "internal/httpx/server.h"
#include "internal/httpx/url.h"

namespace varlo::auth {
namespace {

// The hand-over from the callback handler to the waiting sign-in: the first
// delivery wins, later ones are dropped, and nobody ever waits to deliver.
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::string>> result;  // the code, or why not
  bool ctx_done = false;

  void Deliver(base::Result<std::string> r) {
    std::lock_guard lock(mu);
    if (result) return;
    result = std::move(r);
    cv.notify_all();
  }

  // The delivery, or nullopt when the context ended first.
  std::optional<base::Result<std::string>> Wait(const base::Context& ctx) {
    base::Context::AfterFuncHandle on_done = ctx.AfterFunc([this] {
      std::lock_guard lock(mu);
      ctx_done = true;
      cv.notify_all();
    });
    std::optional<base::Result<std::string>> got;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return result.has_value() || ctx_done; });
      if (!ctx_done) got = result;
    }
    on_done.Stop();
    return got;
  }
};

void writeCallbackPage(httplib::Response& w, std::string_view outcome, std::string_view provider) {
  w.status = 200;
  w.set_content(RenderCallbackPage(outcome, provider), "text/html; charset=utf-8");
}

// Answers the provider's redirect, by whatever method it comes, with the
// page of its outcome, and hands the code (or why there is none) over.
void routeCallback(httplib::Server& server, std::shared_ptr<Handoff> handoff, std::string state,
                   std::string label) {
  auto callback = [handoff, state, label](const httplib::Request& r, httplib::Response& w) {
    httpx::Params query = httpx::ParseQuery(r.target);
    std::string error = httpx::ParamValue(query, "error").value_or("");
    std::string code = httpx::ParamValue(query, "code").value_or("");
    if (!error.empty()) {
      handoff->Deliver(base::Errorf("oauth: consent denied: %s", error));
      writeCallbackPage(w, kOutcomeCancelled, label);
    } else if (httpx::ParamValue(query, "state").value_or("") != state) {
      handoff->Deliver(base::Error::New("oauth: state mismatch"));
      writeCallbackPage(w, kOutcomeBlocked, label);
    } else if (code.empty()) {
      // The right state with no code is no answer the provider gives to a
      // working sign-in: nothing can be exchanged, so do not say connected.
      handoff->Deliver(base::Error::New("oauth: callback without code"));
      writeCallbackPage(w, kOutcomeBlocked, label);
    } else {
      handoff->Deliver(code);
      writeCallbackPage(w, kOutcomeConnected, label);
    }
  };
  server.Get("/callback", callback);
  server.Post("/callback", callback);
  server.Put("/callback", callback);
  server.Delete("/callback", callback);
  server.Patch("/callback", callback);
  server.Options("/callback", callback);
}

}  // namespace

base::Result<Token> RunLoopback(const base::Context& ctx, Config& config, httpx::Doer& http,
                                std::string_view provider, std::string_view redirect_host,
                                const BrowserOpener& openBrowser) {
  // Stopped and joined on every way out (its destructor).
  auto run = std::make_unique<httpx::LoopbackServer>();
  httplib::Server& server = run->server();
  int port = run->port();
  if (!run->bound()) {
    return base::Errorf("oauth: open loopback listener: %w",
                        base::Error::New("cannot listen on 127.0.0.1"));
  }
  config.RedirectURL = base::Sprintf("http://%s:%d/callback", redirect_host, port);

  std::string state = randomToken();
  std::string verifier = NewVerifier();
  std::string auth_url = AuthCodeURL(config, state,
                                     {{"access_type", "offline"},
                                      {"prompt", "consent"},
                                      {"code_challenge_method", "S256"},
                                      {"code_challenge", S256Challenge(verifier)}});

  auto handoff = std::make_shared<Handoff>();
  routeCallback(server, handoff, state, std::string(provider));
  server.set_keep_alive_max_count(1);
  // Bounds how long the shutdown waits for a connection that sends nothing.
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  run->Start();

  if (base::Status opened = openBrowser(auth_url); !opened) {
    return base::Errorf("oauth: open browser: %w", opened.error());
  }

  std::optional<base::Result<std::string>> result = handoff->Wait(ctx);
  run.reset();  // the server is down before the code is exchanged

  if (!result) {
    if (base::Is(*ctx.Err(), base::ErrDeadlineExceeded)) return errConsentTimeout;
    return *ctx.Err();
  }
  if (!*result) return result->error();
  auto token = Exchange(ctx, http, config, **result, {{"code_verifier", verifier}});
  if (!token) return base::Errorf("oauth: exchange code: %w", token.error());
  return token;
}

}  // namespace varlo::auth
