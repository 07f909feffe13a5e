/*
 * Finds IMAP and SMTP settings for an address by trying sources one after another until one gives
 * a complete pair. Detect checks the domain, then passes each lookup URL to fetchClientConfig,
 * which downloads the document and has ParseClientConfig pick the servers. When no document is
 * usable, guess runs the Probe callback over fixed host and port combinations. The app-password
 * hint depends on the domain alone and is attached whichever source won. GuessDefaults stands
 * apart from this path: it builds host names without any network traffic.
 */
#include "internal/autoconfig/autoconfig.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/httpx/url.h"
#include "internal/netconn/tcp.h"
#include "internal/netconn/tls.h"

namespace varlo::autoconfig {

using base::Errorf;
using base::Result;
using base::Status;
using model::IMAPServerConfig;
using model::IMAPSettings;

namespace {

// Applies to each fetch, not to Detect as a whole: the three default lookups can take about 9
// seconds together.
constexpr auto kFetchTimeout = std::chrono::seconds(3);
constexpr size_t kMaxConfigBytes = 1 << 20;
// Applies to each probe. Candidates are tried one by one, so six silent IMAP hosts take about 12
// seconds before guess gives up.
constexpr auto kProbeTimeout = std::chrono::seconds(2);

// Built on first use and never deleted, so no destructor runs at exit while another thread may
// still read it. Keys must be lower case because AppPasswordHint lowers the domain first, and they
// match whole domains, not subdomains.
const std::map<std::string, std::string, std::less<>>& HintTable() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"icloud.com", "https://support.apple.com/en-us/102654"},
      {"me.com", "https://support.apple.com/en-us/102654"},
      {"mac.com", "https://support.apple.com/en-us/102654"},
      {"yahoo.com", "https://help.yahoo.com/kb/SLN15241.html"},
      {"aol.com", "https://help.aol.com/articles/Create-and-manage-app-password"},
  };
  return *table;
}

// The domain becomes the host of the lookup URLs, so it may hold only what a
// host name holds: anything else ("@", "/", "?", "#", ":", white space)
// would move the request to another host or path.
bool UsableDomain(std::string_view domain) {
  if (domain.empty()) return false;
  for (unsigned char c : domain) {
    // Upper case is refused, so the caller must lower the domain first, as Detect does. Bytes from
    // 0x80 up pass, which lets domains written in UTF-8 through.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// Shared by both JSON types. ordered_json keeps insertion order, so the order of these assignments
// is the order of its output.
template <class J>
void WriteDetected(J& j, const DetectedConfig& c) {
  j = J::object();
  j["settings"] = c.Settings;
  j["source"] = c.Source;
  j["app_password_hint"] = c.AppPasswordHint;
  j["app_password_doc_url"] = c.AppPasswordDocURL;
}

// One incomingServer / outgoingServer element. Like a struct decoder, a
// repeated child element overwrites the earlier one.
struct XMLServer {
  std::string Type, Hostname, SocketType, Username;
  int64_t Port = 0;
};

// A missing attribute or child is no error: it leaves an empty string, or port 0. Only a port that
// is present but malformed fails.
Result<XMLServer> ReadServer(const pugi::xml_node& node) {
  XMLServer s;
  s.Type = node.attribute("type").value();
  for (const pugi::xml_node& child : node.children()) {
    std::string_view name = child.name();
    std::string text = child.text().get();
    if (name == "hostname") {
      s.Hostname = text;
    } else if (name == "socketType") {
      s.SocketType = text;
    } else if (name == "username") {
      s.Username = text;
    } else if (name == "port") {
      std::string_view digits = base::TrimAsciiSpace(text);
      int64_t port = 0;
      if (!digits.empty()) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // The whole text must be consumed: " 465 " is trimmed and gives 465, while "99x" stops at
        // the x and fails. A number too large for 64 bits sets ec. Blank text never gets here and
        // stays 0.
        if (ec != std::errc() || end != digits.data() + digits.size()) {
          return Errorf("strconv.ParseInt: parsing %q: invalid syntax", text);
        }
      }
      s.Port = port;
    }
  }
  return s;
}

}  // namespace

void to_json(nlohmann::json& j, const DetectedConfig& c) { WriteDetected(j, c); }
void to_json(nlohmann::ordered_json& j, const DetectedConfig& c) { WriteDetected(j, c); }

// A null client is accepted: each fetch then returns an error and Detect falls through to
// guessing. providerConfigURLs stays unset, which selects defaultProviderConfigURLs.
Detector NewDetector(httpx::Doer* client) {
  Detector d;
  d.HTTPClient = client;
  d.ISPDBBase = std::string(kDefaultISPDBBase);
  d.Probe = probeServer;
  return d;
}

std::pair<std::string, std::string> AppPasswordHint(std::string_view domain) {
  auto it = HintTable().find(base::ToLowerAscii(domain));
  if (it == HintTable().end()) return {};
  return {std::string(kAppPasswordHintText), it->second};
}

IMAPSettings GuessDefaults(std::string_view email) {
  size_t at = email.find('@');
  // Without an "@" the domain is empty and the hosts come out as "imap." and "smtp.". The user
  // name keeps the address as typed; only the domain is lowered.
  std::string domain = at == std::string_view::npos ? "" : base::ToLowerAscii(email.substr(at + 1));
  IMAPSettings s;
  s.IMAP = IMAPServerConfig{"imap." + domain, 993, "tls", std::string(email)};
  s.SMTP = IMAPServerConfig{"smtp." + domain, 587, "starttls", std::string(email)};
  return s;
}

// An empty result marks a socket type that must not be used: ParseClientConfig skips such a
// server, so "plain" is never chosen, while "  ssl " still gives "tls".
std::string securityFromSocketType(std::string_view socket_type) {
  std::string t = base::ToUpperAscii(base::TrimUnicodeSpace(socket_type));
  if (t == "SSL") return "tls";
  if (t == "STARTTLS") return "starttls";
  return "";
}

std::string substituteUsername(std::string_view tmpl, std::string_view address) {
  size_t at = address.find('@');
  std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  std::string out;
  // One pass over the template: inserted text is not scanned again, so an address that contains a
  // placeholder is not expanded. The steps 14 and 16 are the lengths of the two placeholders and
  // must change with them. Other text, such as "%EMAILDOMAIN%", is copied as it stands.
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i).starts_with("%EMAILADDRESS%")) {
      out.append(address);
      i += 14;
    } else if (tmpl.substr(i).starts_with("%EMAILLOCALPART%")) {
      out.append(local);
      i += 16;
    } else {
      out.push_back(tmpl[i++]);
    }
  }
  // A missing or blank template means the full address is the user name.
  if (base::TrimUnicodeSpace(out).empty()) return std::string(address);
  return out;
}

Result<IMAPSettings> ParseClientConfig(std::string_view document, std::string_view email) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return Errorf("autoconfig: parse clientConfig: %w",
                  base::Error::New(base::Sprintf("%s at offset %d", parsed.description(),
                                                 static_cast<int64_t>(parsed.offset))));
  }
  // The root element's name is not checked; only its emailProvider children matter.
  pugi::xml_node root = doc.document_element();
  std::optional<IMAPServerConfig> imap, smtp;
  auto take = [&](const XMLServer& s, std::string_view type,
                  std::optional<IMAPServerConfig>& slot) {
    // A filled slot is never replaced, so document order decides. The type comparison is
    // case-sensitive, and the port plays no part: a server with port 0 can still be taken.
    if (slot || s.Type != type || s.Hostname.empty()) return;
    std::string security = securityFromSocketType(s.SocketType);
    if (security.empty()) return;
    slot = IMAPServerConfig{s.Hostname, s.Port, security, substituteUsername(s.Username, email)};
  };
  // Every server is read (a bad port anywhere fails the document, as a
  // decoder of the whole file would) before the choice is made.
  std::vector<std::pair<std::vector<XMLServer>, std::vector<XMLServer>>> providers;
  for (const pugi::xml_node& provider : root.children("emailProvider")) {
    // These references are valid only until the next emplace_back, which may move the vector's
    // elements.
    auto& [in, out] = providers.emplace_back();
    for (const pugi::xml_node& n : provider.children("incomingServer")) {
      auto s = ReadServer(n);
      if (!s) return Errorf("autoconfig: parse clientConfig: %w", s.error());
      in.push_back(std::move(*s));
    }
    for (const pugi::xml_node& n : provider.children("outgoingServer")) {
      auto s = ReadServer(n);
      if (!s) return Errorf("autoconfig: parse clientConfig: %w", s.error());
      out.push_back(std::move(*s));
    }
  }
  // The slots outlive each provider, so the pair may be mixed: if the first provider has only POP3
  // and SMTP and the second has IMAP, the result joins the first's SMTP with the second's IMAP.
  for (const auto& [in, out] : providers) {
    for (const XMLServer& s : in) take(s, "imap", imap);
    for (const XMLServer& s : out) take(s, "smtp", smtp);
  }
  if (!imap || !smtp) return base::Error::New("autoconfig: config has no usable imap+smtp pair");
  return IMAPSettings{*imap, *smtp};
}

std::vector<std::string> defaultProviderConfigURLs(const std::string& domain,
                                                   const std::string& address) {
  // Listed in the order they are tried. The address is escaped for the query, but the domain goes
  // in raw, so it must have passed UsableDomain.
  return {
      "https://autoconfig." + domain +
          "/mail/config-v1.1.xml?emailaddress=" + httpx::QueryEscape(address),
      "https://" + domain + "/.well-known/autoconfig/mail/config-v1.1.xml",
  };
}

Result<IMAPSettings> Detector::fetchClientConfig(const base::Context& ctx, const std::string& url,
                                                 const std::string& address) const {
  if (HTTPClient == nullptr) return base::Error::New("autoconfig: no HTTP client");
  auto [fetch_ctx, cancel] = base::Context::WithTimeout(ctx, kFetchTimeout);
  httpx::Request req;
  req.url = url;
  auto resp = HTTPClient->Do(fetch_ctx, req);
  // What is used from here on is held in resp, so the deadline can be released before parsing.
  cancel();
  if (!resp) return resp.error();
  if (resp->status != 200) return Errorf("autoconfig: %s: status %d", url, resp->status);
  std::string_view body = resp->body;
  // A longer body is cut, not refused. If the cut falls inside an element, the parser reports an
  // error and Detect goes on to the next source.
  if (body.size() > kMaxConfigBytes) body = body.substr(0, kMaxConfigBytes);
  return ParseClientConfig(body, address);
}

std::pair<IMAPSettings, bool> Detector::guess(const base::Context& ctx, const std::string& address,
                                              const std::string& domain) const {
  struct Candidate {
    std::string host;
    int port;
    std::string security;
  };
  std::vector<Candidate> imap, smtp;
  for (const std::string& host : {"imap." + domain, "mail." + domain, domain}) {
    imap.push_back({host, 993, "tls"});
    imap.push_back({host, 143, "starttls"});
  }
  // The bare domain is a candidate for IMAP only, which gives six IMAP candidates and four SMTP
  // ones.
  for (const std::string& host : {"smtp." + domain, "mail." + domain}) {
    smtp.push_back({host, 465, "tls"});
    smtp.push_back({host, 587, "starttls"});
  }
  // Stops at the first candidate that answers, so list order is preference. With no Probe set,
  // nothing is found.
  auto first = [&](const std::vector<Candidate>& list) -> std::optional<IMAPServerConfig> {
    for (const Candidate& c : list) {
      if (Probe && Probe(ctx, c.host, c.port, c.security)) {
        return IMAPServerConfig{c.host, c.port, c.security, address};
      }
    }
    return std::nullopt;
  };
  auto found_imap = first(imap);
  // Without IMAP the pair can't be completed, so the SMTP hosts are not probed at all.
  if (!found_imap) return {};
  auto found_smtp = first(smtp);
  if (!found_smtp) return {};
  return {IMAPSettings{*found_imap, *found_smtp}, true};
}

std::pair<DetectedConfig, bool> Detector::Detect(const base::Context& ctx,
                                                 std::string_view email) const {
  // The first "@" splits the address: "a@b@c" gives the domain "b@c", which UsableDomain then
  // refuses.
  size_t at = email.find('@');
  if (at == std::string_view::npos || at + 1 == email.size()) return {};
  // Keeps the original case for user names and the query; only the domain is lowered.
  std::string address(email);
  std::string domain = base::ToLowerAscii(email.substr(at + 1));
  if (!UsableDomain(domain)) return {};
  auto [hint, doc_url] = AppPasswordHint(domain);

  struct Step {
    std::string source, url;
  };
  std::vector<Step> steps = {{"ispdb", ISPDBBase + "/" + domain}};
  auto urls = providerConfigURLs ? providerConfigURLs(domain, address)
                                 : defaultProviderConfigURLs(domain, address);
  for (std::string& url : urls) steps.push_back({"autoconfig", std::move(url)});

  DetectedConfig found;
  bool ok = false;
  for (const Step& step : steps) {
    // True only for a complete pair. Errors are dropped here, and an ended context is not checked
    // for: every later fetch and probe receives it too.
    if (auto settings = fetchClientConfig(ctx, step.url, address)) {
      found.Settings = std::move(*settings);
      found.Source = step.source;
      ok = true;
      break;
    }
  }
  if (!ok) {
    auto [settings, guessed] = guess(ctx, address, domain);
    // A domain with a known hint still counts as not found when it has no servers.
    if (!guessed) return {};
    found.Settings = std::move(settings);
    found.Source = "guess";
  }
  found.AppPasswordHint = hint;
  found.AppPasswordDocURL = doc_url;
  return {std::move(found), true};
}

Status probeServer(const base::Context& ctx, const std::string& host, int port,
                   const std::string& security) {
  std::string address = netconn::JoinHostPort(host, port);
  if (security == "tls") {
    auto conn =
        TRY(netconn::DialTLS(ctx, address, netconn::TLSConfig{.server_name = host}, kProbeTimeout));
    (void)conn->Close();
    return base::Ok();
  }
  // A STARTTLS port begins in plain text, so a TLS handshake can't be tried directly. Success
  // shows only that something accepts connections there, not that it speaks a mail protocol.
  auto conn = TRY(netconn::DialTCP(ctx, address, kProbeTimeout));
  (void)conn->Close();
  return base::Ok();
}

}  // namespace varlo::autoconfig
