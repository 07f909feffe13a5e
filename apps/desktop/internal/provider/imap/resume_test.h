// Sends and draft uploads carried out by the sync engine through this
// adapter, against a real Dovecot and a real Postfix that delivers into it,
// each run in a child process that can be stopped with SIGKILL at any point
// the engine reports (internal/provider/providertest/resume.h).
//
// Thread-safety: none; one test or benchmark drives it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dovecot/dovecot.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/search.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/providertest/resume.h"
#include "smtp/smtptest.h"

namespace varlo::imapprovider::resumetest {

using namespace providertest::resume;  // NOLINT: the shared scaffolding

// Dovecot with the sender "tester" and the recipient "bob", and a Postfix
// that takes tester's submissions and delivers into it.
struct Servers {
  std::unique_ptr<dovecottest::Server> dovecot;
  std::unique_ptr<smtptest::Postfix> postfix;

  // Fails with dovecottest::ErrNotInstalled or smtptest::ErrPostfixNotInstalled
  // when a server is missing.
  static base::Result<Servers> Start() {
    Servers s;
    s.dovecot = TRY(dovecottest::Server::Start(
        {.users = {{"tester", "secret"}, {"bob", "secret"}}, .delivery = true}));
    s.postfix = TRY(smtptest::Postfix::Start(*s.dovecot));
    return s;
  }

  std::unique_ptr<Adapter> NewAdapter() const {
    model::IMAPSettings settings;
    settings.IMAP = {.Host = dovecot->host(),
                     .Port = dovecot->imaps_port(),
                     .Security = "tls",
                     .Username = "tester"};
    settings.SMTP = {
        .Host = dovecot->host(), .Port = postfix->port(), .Security = "tls", .Username = "tester"};
    Options opts;
    opts.TLSConfig = netconn::TLSConfig{.ca_file = dovecot->ca_file()};
    return Adapter::New(settings, {.IMAPPassword = "secret", .SMTPPassword = "secret"},
                        "tester@example.test", opts);
  }

  base::Result<std::unique_ptr<imapclient::Client>> Direct(const std::string& user) const {
    imapclient::Options opts;
    opts.TLSConfig = netconn::TLSConfig{.ca_file = dovecot->ca_file()};
    auto c = TRY(imapclient::DialTLS(base::Context::Background(), dovecot->ImapsAddress(), &opts));
    TRY(c->Login(user, "secret")->Wait());
    return c;
  }

  // How many messages of the mailbox match (Dovecot matches header and body
  // values as substrings; the values used are unique).
  base::Result<int> Count(const std::string& user, const std::string& mailbox,
                          const imap::SearchCriteria& criteria) const {
    auto c = TRY(Direct(user));
    TRY(c->Select(mailbox)->Wait());
    imap::SearchData data;
    TRY(c->UIDSearch(criteria)->Wait(&data));
    auto uids = TRY(data.AllUIDs());
    return static_cast<int>(uids.size());
  }
  base::Result<int> Count(const std::string& user, const std::string& mailbox,
                          const std::string& header, const std::string& value) const {
    imap::SearchCriteria criteria;
    criteria.Header = {{header, value}};
    return Count(user, mailbox, criteria);
  }

  // Deliveries to bob of the Message-ID, once Postfix holds nothing more.
  base::Result<int> Delivered(const std::string& message_id) const {
    for (int i = 0; i < 600 && !postfix->QueueEmpty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!postfix->QueueEmpty()) return base::Error::New("postfix still holds mail");
    return Count("bob", "INBOX", "Message-ID", "<" + message_id + ">");
  }
};

// The outbox run through an adapter to these servers.
inline OutboxRun RunOutbox(const Servers& servers, const Profile& profile,
                           const std::function<bool(std::string_view point)>& stop, int rounds = 5,
                           std::chrono::microseconds kill_after = {}) {
  ProviderFactory make = [&servers]() -> std::shared_ptr<provider::Provider> {
    return std::shared_ptr<Adapter>(servers.NewAdapter().release(), [](Adapter* a) {
      (void)a->Close();
      delete a;
    });
  };
  return providertest::resume::RunOutbox(make, profile, stop, rounds, kill_after);
}

}  // namespace varlo::imapprovider::resumetest
