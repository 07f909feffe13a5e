/*
 * Tests the parser with a table of documents, and Detect against a loopback HTTP server and a
 * recording probe, so the order of requests and probes can be compared as plain lists. The
 * DetectTest fixture points both kinds of web source at that server, where pages_ maps a path to
 * its document and other paths answer 404. A test fills pages_ before it calls Detect. After
 * changing probe_.open it must assign detector_.Probe again, because the function made earlier
 * holds its own copy of the list. The probe test uses real sockets on the loopback address.
 */
#include "internal/autoconfig/autoconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include <httplib.h>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/httpx/server.h"

namespace varlo::autoconfig {
namespace {

using model::IMAPServerConfig;
using model::IMAPSettings;

// The text goes in unescaped, so callers can pass whole elements.
std::string Doc(std::string_view providers) {
  return base::Sprintf("<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\">%s</clientConfig>",
                       providers);
}

// The port is text, not a number, so cases can pass "", " 465 " or "99x". kind names both the
// opening and the closing tag.
std::string Server(std::string_view kind, std::string_view type, std::string_view host,
                   std::string_view port, std::string_view socket, std::string_view user) {
  return base::Sprintf(
      "<%s type=\"%s\"><hostname>%s</hostname><port>%s</port><socketType>%s</socketType>"
      "<username>%s</username></%s>",
      kind, type, host, port, socket, user, kind);
}

const std::string kIMAP =
    Server("incomingServer", "imap", "imap.x.org", "993", "SSL", "%EMAILADDRESS%");
const std::string kSMTP =
    Server("outgoingServer", "smtp", "smtp.x.org", "587", "STARTTLS", "%EMAILADDRESS%");

TEST(ParseClientConfig, ChoosesTheFirstUsableServers) {
  struct Case {
    std::string name, doc;
    IMAPServerConfig imap;
    IMAPServerConfig smtp;
    // Cases that leave this out get an empty string, which the loop reads as "must succeed".
    std::string err;  // prefix of the error, when it must fail
  };
  const IMAPServerConfig imap{"imap.x.org", 993, "tls", "ann@x.org"};
  const IMAPServerConfig smtp{"smtp.x.org", 587, "starttls", "ann@x.org"};
  std::vector<Case> cases = {
      {"plain pair", Doc("<emailProvider>" + kIMAP + kSMTP + "</emailProvider>"), imap, smtp},
      {"imap from the second provider after a POP3-only first",
       Doc("<emailProvider>" +
           Server("incomingServer", "pop3", "pop.x.org", "995", "SSL", "%EMAILADDRESS%") +
           "</emailProvider><emailProvider>" + kIMAP + kSMTP + "</emailProvider>"),
       imap, smtp},
      {"plain socket never chosen; blank lower-case ssl is tls",
       Doc("<emailProvider>" +
           Server("incomingServer", "imap", "plain.x.org", "143", "plain", "%EMAILADDRESS%") +
           Server("incomingServer", "imap", "imap.x.org", "993", "  ssl ", "%EMAILADDRESS%") +
           kSMTP + "</emailProvider>"),
       imap, smtp},
      {"first match wins",
       Doc("<emailProvider>" + kIMAP + kSMTP +
           Server("incomingServer", "imap", "later.x.org", "993", "SSL", "") + "</emailProvider>"),
       imap, smtp},
      {"user name templates and a missing port",
       Doc("<emailProvider>" +
           Server("incomingServer", "imap", "imap.x.org", "", "SSL", "%EMAILLOCALPART%") +
           Server("outgoingServer", "smtp", "smtp.x.org", " 465 ", "SSL", "  ") +
           "</emailProvider>"),
       {"imap.x.org", 0, "tls", "ann"},
       {"smtp.x.org", 465, "tls", "ann@x.org"}},
      {"other placeholders stay",
       Doc("<emailProvider>" +
           Server("incomingServer", "imap", "imap.x.org", "993", "SSL", "%EMAILDOMAIN%/u") + kSMTP +
           "</emailProvider>"),
       {"imap.x.org", 993, "tls", "%EMAILDOMAIN%/u"},
       smtp},
      {"any root element name",
       "<whatever><emailProvider>" + kIMAP + kSMTP + "</emailProvider></whatever>", imap, smtp},
      {"no smtp",
       Doc("<emailProvider>" + kIMAP + "</emailProvider>"),
       {},
       {},
       "autoconfig: config has no usable imap+smtp pair"},
      {"type must match exactly",
       Doc("<emailProvider>" + Server("incomingServer", "IMAP", "imap.x.org", "993", "SSL", "") +
           kSMTP + "</emailProvider>"),
       {},
       {},
       "autoconfig: config has no usable imap+smtp pair"},
      {"port not a number",
       Doc("<emailProvider>" + Server("incomingServer", "imap", "imap.x.org", "99x", "SSL", "") +
           kSMTP + "</emailProvider>"),
       {},
       {},
       "autoconfig: parse clientConfig: "},
      {"not XML", "<clientConfig><emailProvider>", {}, {}, "autoconfig: parse clientConfig: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseClientConfig(c.doc, "ann@x.org");
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      // Only the start is compared, because the rest of a parse error is worded by the XML or port
      // reader.
      EXPECT_EQ(got.error().text().substr(0, c.err.size()), c.err) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->IMAP, c.imap);
    EXPECT_EQ(got->SMTP, c.smtp);
  }
}

// Records every probe and answers yes only for the listed host:port pairs.
struct FakeProbe {
  // Entries have the form "x.org:143/starttls". The security is part of the key, so the same port
  // asked for with "tls" is refused.
  std::vector<std::string> open;
  // Shared, so that every copy of the probe function appends to the one list the test reads.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  ProbeFunc Func() {
    // Copies open as it is now; later changes to the member don't reach this function. The context
    // is ignored.
    return [open = open, calls = calls](const base::Context&, const std::string& host, int port,
                                        const std::string& security) -> base::Status {
      std::string key = base::Sprintf("%s:%d/%s", host, port, security);
      calls->push_back(key);
      for (const std::string& o : open)
        if (o == key) return base::Ok();
      return base::Error::New("connection refused");
    };
  }
};

// Gives each test a fresh server, detector and probe, with no pages and no open ports, so Detect
// finds nothing until the test adds something.
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.bound());
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string target = req.path;
      if (!req.params.empty()) {
        target += "?";
        for (const auto& [k, v] : req.params) target += k + "=" + v;
      }
      // The handler runs on the server's threads while the test reads through Requests, so the
      // list needs the lock. The request is recorded before the page lookup, so those answered
      // with 404 count too.
      std::lock_guard lock(mu_);
      requests_.push_back(target);
      // Looked up by path without the query, so "/own1/x.org" matches whatever address is sent.
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/xml");
    });
    server_.Start();
    // The detector keeps only this pointer; client_ is declared before detector_ and so is
    // destroyed after it.
    detector_ = NewDetector(&client_);
    detector_.ISPDBBase = server_.URL("/v1.1");
    // Stands in for the domain's two own URLs. The domain becomes part of the path, since all
    // sources share one host here, and the address is put in unescaped, unlike in
    // defaultProviderConfigURLs.
    detector_.providerConfigURLs = [this](const std::string& domain, const std::string& address) {
      return std::vector<std::string>{server_.URL("/own1/" + domain + "?emailaddress=" + address),
                                      server_.URL("/own2/" + domain)};
    };
    detector_.Probe = probe_.Func();
  }
  // Returns a copy made under the lock, so comparing it can't race with the handler.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The handler writes into the members declared after the server; a lookup
  // the detector abandoned may still be running, so the server is stopped and
  // its handlers joined before those go.
  void TearDown() override { server_.Stop(); }

  httpx::LoopbackServer server_;
  httpx::Client client_;
  Detector detector_;
  FakeProbe probe_;
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> requests_;
};

TEST_F(DetectTest, DatabaseAnswersWithLowerCaseDomainAndHint) {
  pages_["/v1.1/icloud.com"] = Doc("<emailProvider>" + kIMAP + kSMTP + "</emailProvider>");
  auto [cfg, found] = detector_.Detect(base::Context::Background(), "Ann@iCloud.COM");
  ASSERT_TRUE(found);
  EXPECT_EQ(cfg.Source, "ispdb");
  // The domain is lowered for the lookup, but the user name keeps the case that was typed.
  EXPECT_EQ(cfg.Settings.IMAP.Username, "Ann@iCloud.COM");
  EXPECT_EQ(cfg.AppPasswordHint, kAppPasswordHintText);
  EXPECT_FALSE(cfg.AppPasswordDocURL.empty());
  // One request and no probe: a complete first answer ends the search.
  EXPECT_EQ(Requests(), std::vector<std::string>{"/v1.1/icloud.com"});
  EXPECT_TRUE(probe_.calls->empty());
  // Goes through the ordered_json overload of to_json.
  nlohmann::ordered_json j = cfg;
  EXPECT_EQ(j["source"], "ispdb");
  EXPECT_EQ(j["settings"]["imap"]["host"], "imap.x.org");
  EXPECT_TRUE(j.contains("app_password_hint") && j.contains("app_password_doc_url"));
}

TEST_F(DetectTest, FallsThroughSourcesInOrder) {
  // The database's answer is usable only past the 1 MiB that is read.
  pages_["/v1.1/x.org"] = "<clientConfig>" + std::string(1 << 20, ' ') + "<emailProvider>" + kIMAP +
                          kSMTP + "</emailProvider></clientConfig>";
  // This source has IMAP only and is rejected as a whole; its server is not kept to be joined with
  // SMTP from the next one.
  pages_["/own1/x.org"] = Doc("<emailProvider>" + kIMAP + "</emailProvider>");
  pages_["/own2/x.org"] = Doc("<emailProvider>" + kIMAP + kSMTP + "</emailProvider>");
  auto [cfg, found] = detector_.Detect(base::Context::Background(), "ann@x.org");
  ASSERT_TRUE(found);
  EXPECT_EQ(cfg.Source, "autoconfig");
  EXPECT_EQ(cfg.Settings.SMTP.Host, "smtp.x.org");
  // x.org is not in the hint table, so a successful result carries an empty hint.
  EXPECT_EQ(cfg.AppPasswordHint, "");
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "/v1.1/x.org", "/own1/x.org?emailaddress=ann@x.org", "/own2/x.org"}));
}

TEST_F(DetectTest, GuessesAfterTheWebSources) {
  // The last candidate of each list, sixth for IMAP and fourth for SMTP, so all ten probes have to
  // happen and their full order can be checked.
  probe_.open = {"x.org:143/starttls", "mail.x.org:587/starttls"};
  // Needed because SetUp made its function while open was still empty.
  detector_.Probe = probe_.Func();
  auto [cfg, found] = detector_.Detect(base::Context::Background(), "ann@x.org");
  ASSERT_TRUE(found);
  EXPECT_EQ(cfg.Source, "guess");
  EXPECT_EQ(cfg.Settings.IMAP, (IMAPServerConfig{"x.org", 143, "starttls", "ann@x.org"}));
  EXPECT_EQ(cfg.Settings.SMTP, (IMAPServerConfig{"mail.x.org", 587, "starttls", "ann@x.org"}));
  EXPECT_EQ(
      *probe_.calls,
      (std::vector<std::string>{
          "imap.x.org:993/tls", "imap.x.org:143/starttls", "mail.x.org:993/tls",
          "mail.x.org:143/starttls", "x.org:993/tls", "x.org:143/starttls", "smtp.x.org:465/tls",
          "smtp.x.org:587/starttls", "mail.x.org:465/tls", "mail.x.org:587/starttls"}));
  // The database and both of the domain's own URLs were asked, and got 404, before guessing began.
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(DetectTest, HalfAGuessIsNotFound) {
  // IMAP answers at the first probe, but no SMTP host does. yahoo.com is in the hint table, so the
  // empty result below also shows that a hint alone is not returned.
  probe_.open = {"imap.yahoo.com:993/tls"};
  detector_.Probe = probe_.Func();
  auto [cfg, found] = detector_.Detect(base::Context::Background(), "ann@yahoo.com");
  EXPECT_FALSE(found);
  EXPECT_EQ(cfg, DetectedConfig{});
  EXPECT_EQ(probe_.calls->size(), 5u);  // one IMAP probe, four SMTP probes
}

TEST_F(DetectTest, UnusableAddressesSendNothing) {
  // Without "@", with nothing after it, or with a domain that would move the
  // request to another host or path.
  for (std::string_view email : {"ann", "ann@", "ann@x.org@evil.test", "ann@evil.test/x",
                                 "ann@x.org:8080", "ann@x.org#frag", "ann@x .org"}) {
    SCOPED_TRACE(email);
    auto [cfg, found] = detector_.Detect(base::Context::Background(), email);
    EXPECT_FALSE(found);
  }
  EXPECT_TRUE(Requests().empty());
  // The refusal comes before guessing too, so such a domain is not probed either.
  EXPECT_TRUE(probe_.calls->empty());
}

TEST_F(DetectTest, EndedContextFindsNothing) {
  // The database has a good answer ready, so only the cancelled context can explain finding
  // nothing.
  pages_["/v1.1/x.org"] = Doc("<emailProvider>" + kIMAP + kSMTP + "</emailProvider>");
  // The fake ignores its context; the real probe has to fail on the ended one by itself.
  detector_.Probe = probeServer;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto [cfg, found] = detector_.Detect(ctx, "ann@x.org");
  EXPECT_FALSE(found);
  EXPECT_TRUE(Requests().empty());
}

TEST(GuessDefaults, Hosts) {
  IMAPSettings s = GuessDefaults("Ann@X.Org");
  EXPECT_EQ(s.IMAP, (IMAPServerConfig{"imap.x.org", 993, "tls", "Ann@X.Org"}));
  EXPECT_EQ(s.SMTP, (IMAPServerConfig{"smtp.x.org", 587, "starttls", "Ann@X.Org"}));
  // With no "@" there is no domain, and the prefixes are left bare instead of an error being
  // reported.
  IMAPSettings bare = GuessDefaults("ann");
  EXPECT_EQ(bare.IMAP.Host, "imap.");
  EXPECT_EQ(bare.SMTP.Host, "smtp.");
}

TEST(AppPasswordHint, Table) {
  EXPECT_EQ(AppPasswordHint("ME.com").first, kAppPasswordHintText);
  // Compares two entries with each other, so the test does not repeat the page's address.
  EXPECT_EQ(AppPasswordHint("me.com").second, AppPasswordHint("icloud.com").second);
  EXPECT_FALSE(AppPasswordHint("aol.com").second.empty());
  EXPECT_EQ(AppPasswordHint("example.org"), (std::pair<std::string, std::string>{}));
}

TEST(ProbeServer, ConnectsAndGivesUp) {
  // A listener that accepts and never speaks: plain TCP succeeds, a TLS
  // handshake ends at the probe's own limit.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which lets the kernel pick a free one; getsockname then reads it
  // back.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(listen(fd, 8), 0);
  int port = ntohs(addr.sin_port);
  auto bg = base::Context::Background();
  // accept is never called: the kernel completes the TCP handshake from the listen backlog, and
  // that is enough for this probe to succeed.
  EXPECT_TRUE(probeServer(bg, "127.0.0.1", port, "starttls"));
  // The handshake gets no reply, so this call takes the full 2 seconds of kProbeTimeout.
  auto tls = probeServer(bg, "127.0.0.1", port, "tls");
  ASSERT_FALSE(tls);
  const base::NetError* net = base::As<base::NetError>(tls.error());
  // Checks the kind of failure, since a refused connection or a certificate error would also make
  // the probe fail.
  EXPECT_TRUE(net != nullptr && net->timeout) << tls.error().text();
  close(fd);
  // Nothing listens there any more.
  EXPECT_FALSE(probeServer(bg, "127.0.0.1", port, "starttls"));
}

}  // namespace
}  // namespace varlo::autoconfig
