// An SMTP submission client over the project's TLS socket layer.
//
// One Client is one SMTP session on one connection, used for one message and
// then closed. The opening comes in two halves so that a caller can tell a
// failure to reach the server from a refused login: DialTLS / DialStartTLS
// connect (and, for STARTTLS, run the greeting, EHLO and the upgrade), and
// Hello finishes what of the opening is still due (greeting and EHLO after
// implicit TLS; the TLS handshake and a second EHLO after STARTTLS). Auth,
// Mail, Rcpt and Data call Hello themselves.
//
// Every reply is awaited at most Options::CommandTimeout (the final reply
// after the message data Options::DataTimeout), and every reply is capped at
// Options::MaxReplyBytes, so a silent or babbling server cannot hold a
// session or fill memory. Every step also ends when the context given to
// the dial ends (the dial, the TLS handshake, each command, the data), with
// an error wrapping the context's cause; only the final reply after the
// message data is still awaited for Options::AcceptGrace, since the server
// may already have taken the message and an answer settles whether it did. A refused command gives
// an error carrying a Reply (base::As<Reply>) whose text is the code and the server's text, e.g.
// "535 5.7.8 Authentication failed".
//
// Thread-safety: a Client is used by one thread; Close may be called from
// another to interrupt a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netconn/conn.h"
#include "internal/netconn/tcp.h"
#include "internal/netconn/tls.h"

namespace varlo::smtp {

// The reply a server gave to a command it refused (or did not answer as
// expected). Message holds the text after the code, lines joined by "\n".
struct Reply {
  int Code = 0;
  std::string Message;
};

inline const base::Error ErrNoStartTLS = base::Error::New("smtp: server doesn't support STARTTLS");
inline const base::Error ErrReplyTooLong = base::Error::New("smtp: reply too long");

struct Options {
  // The name given in EHLO (and HELO).
  std::string LocalName = "localhost";
  // TLS settings; the server name defaults to the dialled host and the peer
  // is always verified. Tests trust their test CA here.
  std::optional<netconn::TLSConfig> TLSConfig;
  // Connecting, and for implicit TLS the handshake too.
  std::chrono::steady_clock::duration DialTimeout = std::chrono::seconds(30);
  // Each reply, the greeting included.
  std::chrono::steady_clock::duration CommandTimeout = std::chrono::minutes(5);
  // The final reply after the message data.
  std::chrono::steady_clock::duration DataTimeout = std::chrono::minutes(12);
  // Writing the message data has no overall limit, only one on a stall: a
  // chunk that cannot be written within this long ends the session.
  std::chrono::steady_clock::duration DataStallTimeout = std::chrono::minutes(5);
  // Cap on one whole reply (all its lines).
  size_t MaxReplyBytes = 64 * 1024;
  // How long the final reply after the message data is still awaited once
  // the caller's context has ended.
  std::chrono::steady_clock::duration AcceptGrace = std::chrono::milliseconds(800);
  // Called once the message data (its final "." too) is written, before the
  // final reply is read: the server may keep the message from here on.
  std::function<void()> DataWritten;
  // Called by Submit the moment the final reply accepting the message is
  // read, before anything else (the QUIT included).
  std::function<void()> Accepted;
};

class Client {
 public:
  // TCP and a TLS handshake from the first byte. The greeting is read by
  // Hello.
  static base::Result<std::unique_ptr<Client>> DialTLS(const base::Context& ctx,
                                                       std::string_view address,
                                                       const Options& options = {});
  // Plain TCP, the greeting (220), EHLO, STARTTLS (which the EHLO reply
  // must list, else ErrNoStartTLS) and the switch to TLS. The handshake
  // itself runs in Hello, with the first command over TLS.
  static base::Result<std::unique_ptr<Client>> DialStartTLS(const base::Context& ctx,
                                                            std::string_view address,
                                                            const Options& options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Finishes the opening; does nothing once done. EHLO answered with 500 or
  // 502 is followed by HELO (and the session then has no extensions).
  base::Status Hello();

  // SASL PLAIN with the initial response in the AUTH command and an empty
  // authorisation identity; 235 expected.
  base::Status Auth(std::string_view username, std::string_view password);

  // MAIL FROM, with BODY=8BITMIME when the server offers 8BITMIME.
  base::Status Mail(std::string_view from);
  base::Status Rcpt(std::string_view to);
  // DATA, the message (line ends made CRLF, dot-stuffed) and the final ".".
  base::Status Data(std::string_view message);
  // QUIT; 221 expected.
  base::Status Quit();

  // Closes the connection (no QUIT). Safe from another thread; later calls
  // fail.
  void Close();

  // Whether the EHLO reply listed the extension (case-insensitive), and its
  // parameters.
  bool Extension(std::string_view name, std::string* params = nullptr) const;

 private:
  Client(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn, Options options);
  // The context's cause in place of a failure it brought about.
  base::Error contextError(const base::Error& err) const;
  base::Status ReadGreeting();
  base::Status Ehlo();
  base::Result<Reply> Cmd(std::string_view line, int expect,
                          std::chrono::steady_clock::duration timeout);
  base::Result<Reply> ReadReply(std::chrono::steady_clock::duration timeout);
  // As ReadReply, under the read deadline already set.
  base::Result<Reply> readReplyLines();
  base::Result<std::string> ReadLine(size_t budget);
  base::Status WriteAll(std::string_view data, std::chrono::steady_clock::duration timeout);

  base::Context ctx_;
  // Shared with the context callback that shortens the final wait.
  std::shared_ptr<netconn::Conn> conn_;
  Options options_;
  std::string buf_;  // bytes read and not yet consumed
  bool greeted_ = false;
  bool helloed_ = false;
  // After STARTTLS: the handshake Hello runs before the second EHLO.
  netconn::TLSConn* pending_handshake_ = nullptr;
  std::map<std::string, std::string> ext_;  // upper-case name -> parameters
};

// The error of a refused command: the code and text of the reply, with the
// Reply as payload.
base::Error ReplyError(const Reply& reply);

}  // namespace varlo::smtp
