/*
 * Runs the commands that change who is logged in or which extensions are on. Authenticate keeps
 * its command open for the whole exchange, waiting in turn for a continuation request and writing
 * one response line; when a wait fails the command is over, and its own Wait gives the result. The
 * OnComplete hooks carry a successful outcome into the client's state.
 */
#include "internal/imap/imapclient/auth.h"

#include "internal/base/base64.h"
#include "internal/base/format.h"

namespace varlo::imapclient {

using base::Errorf;

namespace {

std::string ResponseText(std::string_view resp) { return resp.empty() ? "=" : base::EncodeBase64(resp); }

}  // namespace

void AuthenticateCommand::OnComplete(Client& c, const base::Status& outcome) {
  if (outcome) c.SetState(imap::ConnState::kAuthenticated);
}

void UnauthenticateCommand::OnComplete(Client& c, const base::Status& outcome) {
  if (!outcome) return;
  // State, mailbox and enabled extensions are reset under one lock, so whoever holds mu_ never
  // sees only some of them changed.
  std::lock_guard l(c.mu_);
  c.state_ = imap::ConnState::kNotAuthenticated;
  c.mailbox_.reset();
  c.enabled_ = imap::CapSet();
}

base::Status EnableCommand::Wait(EnableData* data) {
  base::Status st = Command::Wait();
  if (data) *data = data_;
  return st;
}

base::Status Client::Authenticate(SASLClient& sasl) {
  SASLClient::Start start = TRY(sasl.Begin());
  std::optional<std::string> ir = std::move(start.InitialResponse);
  bool sasl_ir = false;
  if (ir) sasl_ir = imap::Has(Caps(), "SASL-IR");

  auto cmd = std::make_shared<AuthenticateCommand>();
  CommandEncoder ce = BeginCommand("AUTHENTICATE", cmd);
  ce.enc().SP().Atom(start.Mechanism);
  // Registered before the flush, so a quick server's "+" finds a request waiting; respond keeps
  // the same order.
  std::shared_ptr<imapwire::ContinuationRequest> req = RegisterContReq(cmd.get());
  if (ir && sasl_ir) {
    ce.enc().SP().Atom(ResponseText(*ir));
    // Marks the response as sent, so the loop below cannot send it again.
    ir.reset();
  }
  ce.Flush();

  auto respond = [&](std::string_view resp) -> base::Status {
    req = RegisterContReq(cmd.get());
    TRY(bw_.Write(ResponseText(resp) + "\r\n"));
    return bw_.Flush();
  };
  std::optional<base::Error> local;
  for (;;) {
    base::Result<std::string> text = req->Wait();
    if (!text) break;  // the command has completed
    if (text->empty()) {
      if (!ir) {
        local = base::Error::New(
            "imapclient: server requested SASL initial response, but we don't have one");
        break;
      }
      std::string resp = std::move(*ir);
      ir.reset();
      if (base::Status st = respond(resp); !st) return st.error();
      continue;
    }
    std::string challenge;
    // "=" stands for an empty challenge and reaches the mechanism as ""; an empty text, handled
    // above, asks for the initial response instead.
    if (*text != "=") {
      auto decoded = base::DecodeBase64(*text);
      if (!decoded) {
        local = decoded.error();
        break;
      }
      challenge = std::move(*decoded);
    }
    auto resp = sasl.Next(challenge);
    if (!resp) {
      local = resp.error();
      break;
    }
    if (base::Status st = respond(*resp); !st) return st.error();
  }
  if (local) {
    // The server still waits for a response line: cancel the exchange
    // (RFC 3501's "*") so nothing later is read as one.
    if (bw_.Write("*\r\n") && bw_.Flush()) (void)cmd->Wait();
    return *local;
  }
  ce.End();
  return cmd->Wait();
}

std::shared_ptr<Command> Client::Unauthenticate() {
  auto cmd = std::make_shared<UnauthenticateCommand>();
  BeginCommand("UNAUTHENTICATE", cmd).End();
  return cmd;
}

std::shared_ptr<EnableCommand> Client::Enable(const std::vector<imap::Cap>& caps) {
  auto cmd = std::make_shared<EnableCommand>();
  for (const auto& cap : caps) {
    if (cap != "METADATA" && cap != "METADATA-SERVER" && cap != "IMAP4rev2" &&
        cap != "UTF8=ACCEPT") {
      // Refused before BeginCommand, so nothing is sent and no tag is used; the caller learns of
      // it from Wait.
      cmd->Finish(Errorf("imapclient: cannot enable %q: not supported", cap));
      return cmd;
    }
  }
  CommandEncoder ce = BeginCommand("ENABLE", cmd);
  for (const auto& cap : caps) ce.enc().SP().Atom(cap);
  ce.End();
  return cmd;
}

}  // namespace varlo::imapclient
