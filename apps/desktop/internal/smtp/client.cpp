/*
 * Runs one mail submission over a connection: it sends each command line, reads the numbered reply
 * and turns a refusal into an error carrying that reply. Commands go through Cmd, which writes
 * with WriteAll and reads with ReadReply, readReplyLines and ReadLine; bytes read past the current
 * line wait in buf_ for the next one. Hello brings the session to a finished EHLO or HELO and is
 * called first by Auth, Mail, Rcpt and Data, so the flags greeted_, helloed_ and
 * pending_handshake_ decide what is still to do. Data departs from the pattern, because cancelling
 * after the message is written must not lose the server's answer.
 */
#include "internal/smtp/client.h"

#include <algorithm>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varlo::smtp {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 4096;
// Message data goes out in pieces of this size, each with its own stall
// deadline.
constexpr size_t kDataChunk = 64 * 1024;

// A server name already set in the options wins; the dialled host only fills an empty one.
netconn::TLSConfig TLSFor(std::string_view host, const Options& options) {
  netconn::TLSConfig config = options.TLSConfig.value_or(netconn::TLSConfig{});
  if (config.server_name.empty()) config.server_name = std::string(host);
  return config;
}

// The message with every line ending in CRLF and every line that begins with
// "." given one more, ending in CRLF "." CRLF.
std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  // The start of the message counts as a line start, so ".a\r\nb" becomes "..a\r\nb\r\n.\r\n". An
  // empty message gives only ".\r\n".
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (line_start && c == '.') out.push_back('.');
    line_start = false;
    // The CR of a CRLF pair is dropped here and the LF that follows writes the whole "\r\n";
    // otherwise one ending would become two. A CR or LF standing alone is turned into CRLF below.
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += "\r\n";
      line_start = true;
      continue;
    }
    out.push_back(c);
  }
  // The final "." must stand on its own line, so a last line without an ending gets one first.
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The reply travels as payload, so callers such as Ehlo can test the code instead of parsing the
// text. The code is padded to three digits.
Error ReplyError(const Reply& reply) {
  std::string text = base::Sprintf("%03d %s", reply.Code, reply.Message);
  return Error::Typed(std::move(text), reply);
}

Client::Client(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn, Options options)
    : ctx_(ctx), conn_(std::move(conn)), options_(std::move(options)) {
  // Every wait of the session, the TLS layer's included, ends with the
  // caller's context.
  conn_->Watch(ctx_);
}

// Adds the context's cause to a failure. The error comes back unchanged when the context has not
// ended or the error already wraps that cause, so the cause isn't reported twice.
Error Client::contextError(const Error& err) const {
  std::optional<Error> cause = ctx_.Cause();
  if (!cause || base::Is(err, *cause)) return err;
  return Errorf("%w: %w", err, *cause);
}

Client::~Client() { Close(); }

void Client::Close() {
  if (conn_) (void)conn_->Close();
}

Result<std::unique_ptr<Client>> Client::DialTLS(const base::Context& ctx, std::string_view address,
                                                const Options& options) {
  auto [host, port] = TRY(netconn::SplitHostPort(address));
  auto conn = TRY(netconn::DialTLS(ctx, address, TLSFor(host, options), options.DialTimeout));
  return std::unique_ptr<Client>(new Client(ctx, std::move(conn), options));
}

Result<std::unique_ptr<Client>> Client::DialStartTLS(const base::Context& ctx,
                                                     std::string_view address,
                                                     const Options& options) {
  auto [host, port] = TRY(netconn::SplitHostPort(address));
  std::shared_ptr<netconn::TCPConn> raw = TRY(netconn::DialTCP(ctx, address, options.DialTimeout));
  // The plain half of the session runs on the raw connection, then the
  // client continues on the TLS layer over it.
  struct Borrowed final : netconn::Conn {
    std::shared_ptr<netconn::TCPConn> c;
    Result<size_t> Read(std::span<char> b) override { return c->Read(b); }
    Status Write(std::string_view d) override { return c->Write(d); }
    void SetReadDeadline(netconn::Deadline w) override { c->SetReadDeadline(w); }
    void SetWriteDeadline(netconn::Deadline w) override { c->SetWriteDeadline(w); }
    Status Close() override { return c->Close(); }
    void Watch(const base::Context& ctx) override { c->Watch(ctx); }
    std::string LocalAddr() const override { return c->LocalAddr(); }
    std::string RemoteAddr() const override { return c->RemoteAddr(); }
  };
  auto borrowed = std::make_unique<Borrowed>();
  borrowed->c = raw;
  // From here the client owns the session, so every early return below destroys it and thereby
  // closes the connection.
  std::unique_ptr<Client> client(new Client(ctx, std::move(borrowed), options));
  TRY(client->ReadGreeting());
  TRY(client->Ehlo());
  if (!client->Extension("STARTTLS")) return ErrNoStartTLS;
  TRY(client->Cmd("STARTTLS", 220, options.CommandTimeout));
  // Bytes the server sent after its 220 would be a plaintext injection into
  // the TLS stream; refuse them.
  if (!client->buf_.empty()) return Error::New("smtp: data after STARTTLS reply");
  auto tls = TRY(netconn::TLSConn::Client(raw, TLSFor(host, options)));
  // A non-owning pointer, taken before the move; conn_ keeps the TLS connection alive for it.
  client->pending_handshake_ = tls.get();
  client->conn_ = std::move(tls);
  client->greeted_ = true;
  // What the server said before TLS no longer counts: clearing this flag and the extensions makes
  // Hello send a second EHLO over TLS. greeted_ stays true because no second greeting comes after
  // the upgrade.
  client->helloed_ = false;
  client->ext_.clear();
  return client;
}

Status Client::Hello() {
  if (helloed_) return base::Ok();
  if (pending_handshake_ != nullptr) {
    netconn::TLSConn* tls = pending_handshake_;
    pending_handshake_ = nullptr;
    // The handshake writes outside WriteAll, so it needs a write deadline of its own, removed
    // again before the result is looked at.
    tls->SetWriteDeadline(netconn::DeadlineIn(options_.CommandTimeout));
    Status hs = tls->Handshake();
    tls->SetWriteDeadline(std::nullopt);
    if (!hs) return hs;
  }
  if (!greeted_) TRY(ReadGreeting());
  return Ehlo();
}

Status Client::ReadGreeting() {
  Reply r = TRY(ReadReply(options_.CommandTimeout));
  if (r.Code != 220) return ReplyError(r);
  greeted_ = true;
  return base::Ok();
}

Status Client::Ehlo() {
  ext_.clear();
  auto ehlo = Cmd("EHLO " + options_.LocalName, 250, options_.CommandTimeout);
  if (!ehlo) {
    // Only a reply of 500 or 502 leads to HELO. A failure without a Reply, such as a timeout or a
    // closed connection, is returned as it is.
    const Reply* r = base::As<Reply>(ehlo.error());
    if (r == nullptr || (r->Code != 500 && r->Code != 502)) return ehlo.error();
    TRY(Cmd("HELO " + options_.LocalName, 250, options_.CommandTimeout));
    helloed_ = true;
    return base::Ok();
  }
  // The first line names the server; each further line is one extension.
  std::string_view rest = ehlo->Message;
  size_t nl = rest.find('\n');
  // Skips the server's name. From "mx\nSIZE 1000\n8BITMIME" the loop stores SIZE with "1000" and
  // 8BITMIME with empty parameters.
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  while (!rest.empty()) {
    nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = base::TrimAsciiSpace(line);
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    std::string name = base::ToUpperAscii(line.substr(0, sp));
    std::string params(sp == std::string_view::npos ? std::string_view()
                                                    : base::TrimAsciiSpace(line.substr(sp + 1)));
    // emplace keeps the first entry if the server lists an extension twice.
    ext_.emplace(std::move(name), std::move(params));
  }
  helloed_ = true;
  return base::Ok();
}

bool Client::Extension(std::string_view name, std::string* params) const {
  auto it = ext_.find(base::ToUpperAscii(name));
  if (it == ext_.end()) return false;
  if (params != nullptr) *params = it->second;
  return true;
}

Status Client::Auth(std::string_view username, std::string_view password) {
  TRY(Hello());
  // PLAIN is three fields separated by NUL: authorisation identity, user name, password. The
  // leading NUL leaves the first one empty.
  std::string ir;
  ir.push_back('\0');
  ir.append(username);
  ir.push_back('\0');
  ir.append(password);
  // Expecting 0 lets any code through, since 235 and 334 are both handled below.
  auto r = TRY(Cmd("AUTH PLAIN " + base::EncodeBase64(ir), 0, options_.CommandTimeout));
  if (r.Code == 235) return base::Ok();
  if (r.Code == 334) {
    // PLAIN has nothing more to say; cancel the exchange.
    Reply end = TRY(Cmd("*", 0, options_.CommandTimeout));
    // The caller gets a permanent failure in any case: the server's own 5xx if it sent one, else a
    // 501 made here.
    return ReplyError(end.Code / 100 == 5 ? end : Reply{501, "unexpected server challenge"});
  }
  return ReplyError(r);
}

Status Client::Mail(std::string_view from) {
  TRY(Hello());
  std::string line = base::Sprintf("MAIL FROM:<%s>", from);
  if (Extension("8BITMIME")) line += " BODY=8BITMIME";
  TRY(Cmd(line, 250, options_.CommandTimeout));
  return base::Ok();
}

Status Client::Rcpt(std::string_view to) {
  TRY(Hello());
  auto r = TRY(Cmd(base::Sprintf("RCPT TO:<%s>", to), 0, options_.CommandTimeout));
  // 251 also accepts the recipient, with the server forwarding the mail, so Cmd is given no single
  // code to expect.
  if (r.Code != 250 && r.Code != 251) return ReplyError(r);
  return base::Ok();
}

Status Client::Data(std::string_view message) {
  TRY(Hello());
  TRY(Cmd("DATA", 354, options_.CommandTimeout));
  std::string stuffed = DotStuff(message);
  // Each piece gets a fresh deadline, so a slow but moving transfer isn't cut off. 150 KiB goes
  // out as 64, 64 and 22 KiB.
  for (size_t off = 0; off < stuffed.size(); off += kDataChunk) {
    std::string_view piece = std::string_view(stuffed).substr(off, kDataChunk);
    TRY(WriteAll(piece, options_.DataStallTimeout));
  }
  // The message is with the server, which may take it at any moment: an
  // answer now tells a delivered message from one to send again, so a
  // cancelled caller still waits a moment for it instead of leaving the
  // outcome unknown (and the message perhaps sent twice).
  conn_->Watch(base::Context::Background());
  // Told only now, so a caller that gives up on hearing it still gets the
  // grace.
  if (options_.DataWritten) options_.DataWritten();
  const Clock::time_point deadline = Clock::now() + options_.DataTimeout;
  // The full deadline is set before the callback is registered; the other way round it could
  // overwrite a shortened one.
  conn_->SetReadDeadline(deadline);
  auto shorten = ctx_.AfterFunc([conn = conn_, deadline, grace = options_.AcceptGrace] {
    // The minimum means that cancelling never lengthens the wait. With 12 minutes and a grace of
    // 800 ms, cancelling after 10 s ends it at 10.8 s, while cancelling 0.5 s before the end
    // leaves the 12 minutes.
    conn->SetReadDeadline(std::min(deadline, Clock::now() + grace));
  });
  // ReadReply isn't used here because it would replace the deadline just set with its own.
  auto reply = readReplyLines();
  // Stopped before the deadline is cleared, since a callback running later would set one again on
  // a session still needed for QUIT.
  shorten.Stop();
  conn_->SetReadDeadline(std::nullopt);
  conn_->Watch(ctx_);  // QUIT ends with the caller again
  // The connection was not watching the caller's context during this wait, so its cause is added
  // by hand.
  if (!reply) return contextError(reply.error());
  if (reply->Code != 250) return ReplyError(*reply);
  return base::Ok();
}

Status Client::Quit() {
  TRY(Cmd("QUIT", 221, options_.CommandTimeout));
  return base::Ok();
}

// Sends one line and reads its reply; an `expect` of 0 returns whatever code came. The timeout
// applies to the write and the reply separately, so a command can take up to twice that long.
Result<Reply> Client::Cmd(std::string_view line, int expect, Clock::duration timeout) {
  std::string out(line);
  out += "\r\n";
  TRY(WriteAll(out, timeout));
  Reply r = TRY(ReadReply(timeout));
  if (expect != 0 && r.Code != expect) return ReplyError(r);
  return r;
}

Status Client::WriteAll(std::string_view data, Clock::duration timeout) {
  if (!conn_) return Error::New("smtp: connection closed");
  conn_->SetWriteDeadline(netconn::DeadlineIn(timeout));
  Status st = conn_->Write(data);
  conn_->SetWriteDeadline(std::nullopt);
  return st;
}

Result<Reply> Client::ReadReply(Clock::duration timeout) {
  if (!conn_) return Error::New("smtp: connection closed");
  conn_->SetReadDeadline(netconn::DeadlineIn(timeout));
  // Clears the deadline on every way out, errors included, so it can't cut short a later read.
  struct ClearDeadline {
    netconn::Conn* c;
    ~ClearDeadline() { c->SetReadDeadline(std::nullopt); }
  } clear{conn_.get()};
  return readReplyLines();
}

Result<Reply> Client::readReplyLines() {
  Reply reply;
  size_t used = 0;
  for (bool first = true;; first = false) {
    std::string line =
        TRY(ReadLine(used >= options_.MaxReplyBytes ? 0 : options_.MaxReplyBytes - used));
    used += line.size() + 2;
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Errorf("smtp: malformed reply line %q", line.substr(0, 128));
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (first) {
      reply.Code = code;
    } else if (code != reply.Code) {
      return Errorf("smtp: reply codes differ within one reply: %d and %d", reply.Code, code);
    }
    // Text starts after the code and separator; "250" and "250 " both give an empty one. "250-mx"
    // then "250 SIZE 1000" yield code 250 and "mx\nSIZE 1000".
    std::string_view text = line.size() > 4 ? std::string_view(line).substr(4) : "";
    if (!first) reply.Message.push_back('\n');
    reply.Message.append(text);
    // A space after the code, or nothing at all, marks the last line; "-" means more follow.
    if (line.size() == 3 || line[3] == ' ') return reply;
  }
}

// Takes one line from buf_, reading more only when no LF is there yet. The budget counts the
// line's ending too, so a budget of 0 refuses any line.
Result<std::string> Client::ReadLine(size_t budget) {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      if (nl + 1 > budget) return ErrReplyTooLong;
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked before each further read, so a line that never ends can overshoot the budget by at
    // most one chunk.
    if (buf_.size() > budget) return ErrReplyTooLong;
    char chunk[kReadChunk];
    size_t n = TRY(conn_->Read(std::span<char>(chunk, sizeof chunk)));
    if (n == 0) return Error::New("smtp: connection closed by server (EOF)");
    buf_.append(chunk, n);
  }
}

}  // namespace varlo::smtp
