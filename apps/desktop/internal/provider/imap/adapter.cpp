#include "internal/provider/imap/adapter.h"

#include <charconv>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/imap/imapclient/search.h"
#include "internal/imap/types/status.h"
#include "internal/smtp/submit.h"

namespace varlo::imapprovider {

namespace {

// Marks an error whose command failed because the connection had ended.
struct connectionLost {};

base::Result<uint32_t> parseUint32(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range)
    return base::Errorf("strconv.ParseUint: parsing %q: value out of range", s);
  if (ec != std::errc() || p != s.data() + s.size())
    return base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
  return v;
}

// The connection's error, kept testable and filed by the log as a network
// failure (a time-out when the text says so).
base::Error connectionError(const base::Error& err) {
  bool timeout = err.text().find("i/o timeout") != std::string::npos;
  return base::Error::Wrap(err.text(),
                           {err, base::Error::Typed(err.text(), base::NetError{.timeout = timeout}),
                            base::Error::Typed(err.text(), connectionLost{})});
}

}  // namespace

base::Result<messageID> decodeMessageID(std::string_view id) {
  size_t first = id.find('/');
  size_t last = id.rfind('/');
  if (first == std::string_view::npos || first == 0 || first >= last)
    return base::Errorf("imap: bad provider id %q", id);
  auto validity = parseUint32(id.substr(0, first));
  if (!validity) return base::Errorf("imap: bad provider id %q: %w", id, validity.error());
  auto uid = parseUint32(id.substr(last + 1));
  if (!uid) return base::Errorf("imap: bad provider id %q: %w", id, uid.error());
  return messageID{*validity, std::string(id.substr(first + 1, last - first - 1)), *uid};
}

std::string encodeMessageID(uint32_t uid_validity, std::string_view mailbox, uint32_t uid) {
  return base::Sprintf("%d/%s/%d", uid_validity, mailbox, uid);
}

imap::UIDSet uidSetOf(const std::vector<uint32_t>& uids) {
  imap::UIDSet set;
  for (uint32_t uid : uids) set.AddNum(uid);
  return set;
}

base::Result<std::vector<uint32_t>> uidSearch(imapclient::Client& c,
                                              const imap::SearchCriteria& criteria) {
  imap::SearchData data;
  TRY(c.UIDSearch(criteria)->Wait(&data));
  return data.AllUIDs();
}

imap::SearchCriteria allUIDs() {
  imap::SearchCriteria criteria;
  imap::UIDSet all;
  all.AddRange(1, 0);
  criteria.UID = {all};
  return criteria;
}

base::Error classifyAuthError(const base::Error& err) {
  if (!base::As<imap::Error>(err)) return err;
  return base::Errorf("imap: %w: %w", provider::ErrAuthenticationFailed, err);
}

bool isConnectionError(const base::Error& err) { return base::As<connectionLost>(err) != nullptr; }

bool isRetryable(const base::Error& err) {
  return isConnectionError(err) && !imapclient::IsDecodeError(err);
}

std::unique_ptr<Adapter> Adapter::New(model::IMAPSettings settings,
                                      model::IMAPCredentials credentials, std::string account_email,
                                      Options options) {
  return std::unique_ptr<Adapter>(new Adapter(std::move(settings), std::move(credentials),
                                              std::move(account_email), std::move(options)));
}

Adapter::Adapter(model::IMAPSettings settings, model::IMAPCredentials credentials,
                 std::string account_email, Options options)
    : settings_(std::move(settings)),
      credentials_(std::move(credentials)),
      account_email_(std::move(account_email)),
      options_(std::move(options)) {}

Adapter::~Adapter() { (void)Close(); }

std::string Adapter::AccountEmail() { return account_email_; }

void Adapter::setLive(ClientPtr client) {
  std::lock_guard lock(live_mu_);
  live_ = std::move(client);
}

Adapter::ClientPtr Adapter::live() {
  std::lock_guard lock(live_mu_);
  return live_;
}

void Adapter::forgetSelection() {
  selected_.clear();
  selected_read_only_ = false;
}

bool Adapter::hasCapability(std::string_view name) const { return caps_.Has(name); }

uint32_t Adapter::uidValidity(const std::string& mailbox) const {
  auto it = uid_validities_.find(mailbox);
  return it == uid_validities_.end() ? 0 : it->second;
}

base::Result<Adapter::ClientPtr> Adapter::conn(const base::Context& ctx) {
  TRY(ctx.Check());
  if (client_) {
    if (!client_->Closed()) return client_;
    resetConn();
  }
  std::string host = settings_.IMAP.Host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string address = base::Sprintf("%s:%d", host, settings_.IMAP.Port);

  imapclient::Options opts;
  opts.TLSConfig = options_.TLSConfig;
  opts.DebugWriter = options_.DebugWriter;
  // The dialers tie a connection's life to their context, and this one
  // outlives the operation: dial under a context of its own that ends only
  // when the operation's context ends while the dial is still going on.
  auto [dial_ctx, cancel_dial] = base::Context::WithCancel(base::Context::Background());
  {
    // Close counts itself in before it looks for a dial to end: either it
    // finds this one, or this one finds it.
    std::lock_guard lock(live_mu_);
    if (closing_.load() > 0) return base::Errorf("imap: connect: %w", netconn::ErrClosed);
    cancel_dial_ = cancel_dial;
  }
  auto watch = ctx.AfterFunc(cancel_dial);
  auto dialled = settings_.IMAP.Security == "starttls"
                     ? imapclient::DialStartTLS(dial_ctx, address, &opts)
                     : imapclient::DialTLS(dial_ctx, address, &opts);
  bool cancelled = !watch.Stop();
  bool closed = false;
  {
    // The dial's cancel stays: the connection lives under its context, so
    // a Close before the connection is published still ends it.
    std::lock_guard lock(live_mu_);
    closed = closing_.load() > 0;
  }
  if (!dialled) {
    if (cancelled) TRY(ctx.Check());
    if (closed) return base::Errorf("imap: connect: %w", netconn::ErrClosed);
    return base::Errorf("imap: dial %s: %w", address, dialled.error());
  }
  if (closed) {
    (void)(*dialled)->Close();
    return base::Errorf("imap: connect: %w", netconn::ErrClosed);
  }
  ClientPtr c(std::move(*dialled));
  setLive(c);
  if (cancelled || ctx.Done()) {
    setLive(nullptr);
    (void)c->Close();
    TRY(ctx.Check());
    return base::ErrCanceled;
  }
  base::Status login = c->Login(settings_.IMAP.Username, credentials_.IMAPPassword)->Wait();
  if (!login) {
    setLive(nullptr);
    (void)c->Close();
    return classifyAuthError(login.error());
  }
  client_ = c;
  caps_ = c->Caps().value_or(imap::CapSet());
  selected_.clear();
  selected_read_only_ = false;
  return c;
}

base::Result<Adapter::selectResult> Adapter::selectMailbox(const base::Context& ctx,
                                                           const std::string& mailbox,
                                                           bool read_only) {
  ClientPtr c = TRY(conn(ctx));
  if (selected_ == mailbox && selected_read_only_ == read_only) return selectResult{};
  imap::SelectOptions opts{.ReadOnly = read_only, .CondStore = caps_.Has("CONDSTORE")};
  auto cmd = c->Select(mailbox, &opts);
  base::Status st = cmd->Wait();
  if (!st) {
    selected_.clear();
    selected_read_only_ = false;
    return base::Errorf("imap: select %s: %w", mailbox, st.error());
  }
  selected_ = mailbox;
  selected_read_only_ = read_only;
  uid_validities_[mailbox] = cmd->Data().UIDValidity;
  return selectResult{.sent = true, .data = cmd->Data()};
}

void Adapter::resetConn() {
  setLive(nullptr);
  if (!client_) return;
  (void)client_->Close();
  client_.reset();
  selected_.clear();
  selected_read_only_ = false;
  folder_cache_.reset();
  namespace_prefix_.clear();
  namespace_loaded_ = false;
}

base::Error Adapter::dropConn(const base::Error& err) {
  bool ended = client_ && (client_->Closed() || client_->State() == imap::ConnState::kLogout);
  resetConn();
  return ended ? connectionError(err) : err;
}

namespace {

// Fires once; waited on by the operation that installed the watch.
struct doneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Fire() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

}  // namespace

std::function<base::Status(base::Status)> Adapter::abortOnDone(const base::Context& ctx) {
  auto done = std::make_shared<doneSignal>();
  auto handle = std::make_shared<base::Context::AfterFuncHandle>();
  // The callback runs on the thread that ends the context and must not
  // block it: closing waits for the connection's reader, so it runs apart,
  // holding what it closes.
  *handle = ctx.AfterFunc([this, done] {
    ClientPtr c = live();
    auto close = [c, done] {
      if (c) (void)c->Close();
      done->Fire();
    };
    try {
      std::thread(close).detach();
    } catch (const std::system_error&) {
      close();  // no thread to spare: close here, which is brief once shut
    }
  });
  return [this, ctx, done, handle](base::Status err) -> base::Status {
    if (handle->Stop()) return err;
    done->Wait();
    resetConn();
    if (err) return err;
    return base::Status(ctx.Err().value_or(err.error()));
  };
}

base::Status Adapter::Verify(const base::Context& ctx) {
  TRY(withOp(ctx, [&]() -> base::Result<ClientPtr> { return conn(ctx); }));
  // The SMTP half holds no lock; it ends with the caller's context.
  return smtp::CheckLogin(ctx, smtpServer(), smtpOptions());
}

base::Status Adapter::Close() {
  // Shut down first: a command stalled on the connection then fails at once
  // and its operation lets the lock go.
  closing_.fetch_add(1);
  ClientPtr c;
  base::CancelFunc cancel_dial;
  {
    std::lock_guard lock(live_mu_);
    c = live_;
    cancel_dial = cancel_dial_;
  }
  if (cancel_dial) cancel_dial();
  if (c) (void)c->Close();
  {
    std::lock_guard lock(mu_);
    resetConn();
  }
  closing_.fetch_sub(1);
  Adapter* downloads = nullptr;
  {
    std::lock_guard lock(downloads_mu_);
    downloads = downloads_.get();
  }
  if (downloads) (void)downloads->Close();
  return base::Ok();
}

}  // namespace varlo::imapprovider
