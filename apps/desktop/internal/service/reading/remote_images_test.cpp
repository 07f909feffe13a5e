/*
 * Tests the address rules and the media type parser with tables, and the fetcher against a real
 * HTTP server on loopback. RemoteImageServer offers one path per kind of answer, and Fetch pairs
 * the result of a call with the log it wrote, since the cause of a failure shows up only there.
 * Most fetcher tests let loopback through by way of publicOrLoopback; one uses the program's own
 * fetcher to show that it refuses the same server.
 */
#include "internal/service/reading/remote_images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

#include "internal/base/base64.h"
#include "internal/httpx/server.h"
#include "internal/service/runner/runnertest.h"

namespace varlo::service {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

TEST(RemoteImageAddresses, OnlyPublicAddressesMayBeDialled) {
  struct Case {
    const char* ip;
    bool dial;
  } cases[] = {
      {"8.8.8.8", true},
      {"1.0.0.1", true},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"169.253.255.255", true},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"198.17.255.255", true},
      {"198.20.0.1", true},
      {"223.255.255.255", true},
      {"2001:4860:4860::8888", true},
      {"::ffff:8.8.8.8", true},
      {"::ffff:100.128.0.1", true},
      {"64:ff9b::808:808", true},
      {"2002:808:808::1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"ff01::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:198.18.0.1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::7f00:1", false},
      {"2002:a00:1::1", false},
      {"2002:c0a8:101::1", false},
      {"2002:7f00:1::", false},
  };
  for (const Case& c : cases) {
    auto ip = ipAddress::Parse(c.ip);
    // ASSERT, not EXPECT: an empty optional must end the test before the next line dereferences
    // it.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(publicAddress(*ip), c.dial) << c.ip;
  }
  // Brackets, a zone and a port belong to URLs or interfaces, not to a bare address, so the parser
  // has to refuse them.
  for (const char* text : {"", "1.2.3", "example.com", "[::1]", "::1%lo", "1.2.3.4:80"}) {
    EXPECT_FALSE(ipAddress::Parse(text)) << text;
  }
}

// The quoted case holds a semicolon inside the quotes, which must not be taken for the start of
// the next parameter.
TEST(RemoteImageMediaType, TypeWithoutParameters) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: not a media type
  } cases[] = {
      {"image/png", "image/png"},
      {"IMAGE/PNG; charset=binary", "image/png"},
      {" image/gif ;", "image/gif"},
      {"image/svg+xml; a=\"b;c\"; d=e", "image/svg+xml"},
      {"", nullptr},
      {"image", nullptr},
      {"image/", nullptr},
      {"image png", nullptr},
      {"image/png x", nullptr},
      {"image/png; charset", nullptr},
      {"image/png; a=\"open", nullptr},
  };
  for (const Case& c : cases) {
    auto got = parseMediaType(c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.value;
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.value;
    }
  }
}

// What the fetcher under test may dial: public addresses and, for the
// server of these tests, loopback. The program's fetcher refuses loopback.
bool publicOrLoopback(const ipAddress& ip) {
  bool loopback = ip.v4 ? ip.bytes[0] == 127 : ip == *ipAddress::Parse("::1");
  return loopback || publicAddress(ip);
}

// A body of `n` bytes sent in chunks without a declared length.
void chunked(httplib::Response& w, size_t n) {
  // The lambda keeps its own count of bytes sent, and httplib calls it until it reports done. For
  // 8388609 bytes it writes 128 chunks of 65536 and a last one of a single byte.
  w.set_chunked_content_provider("image/gif",
                                 [n, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                                   if (sent == n) {
                                     sink.done();
                                     return true;
                                   }
                                   size_t len = std::min<size_t>(n - sent, 65536);
                                   std::string chunk(len, 'c');
                                   sent += len;
                                   return sink.write(chunk.data(), chunk.size());
                                 });
}

// The handlers are registered before Start, and the server then runs them on its own threads, so
// what they record for the test is either atomic or guarded by mu.
class RemoteImageServer {
 public:
  RemoteImageServer() {
    auto& s = srv.server();
    s.Get("/img", [this](const httplib::Request& r, httplib::Response& w) {
      {
        std::lock_guard l(mu);
        accept = r.get_header_value("Accept");
        // Tells an absent header from an empty one; the test wants no User-Agent at all.
        agent = r.has_header("User-Agent") ? r.get_header_value("User-Agent") : "<none>";
      }
      // Upper case and a parameter on purpose: the expected URI says image/png, so it matches only
      // if the type was normalised.
      w.set_content(kPNG, "IMAGE/PNG; charset=binary");
    });
    s.Get("/html", [](const httplib::Request&, httplib::Response& w) {
      w.set_content("<p>hi</p>", "text/html");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& w) {
      w.status = 404;
      // A valid image body and type, so that the status alone can be the reason for refusal.
      w.set_content(kPNG, "image/png");
    });
    s.Get("/exact", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(kRemoteImageMaxBytes, 'a'), "image/gif");
    });
    s.Get("/over", [](const httplib::Request&, httplib::Response& w) {
      // set_content declares the length, so this one is refused by its headers. The chunked path
      // below declares none and has to be stopped while the body is read.
      w.set_content(std::string(kRemoteImageMaxBytes + 1, 'a'), "image/gif");
    });
    s.Get("/exact-chunked",
          [](const httplib::Request&, httplib::Response& w) { chunked(w, kRemoteImageMaxBytes); });
    s.Get("/over-chunked", [](const httplib::Request&, httplib::Response& w) {
      chunked(w, kRemoteImageMaxBytes + 1);
    });
    s.Get(R"(/r/(\d+))", [](const httplib::Request& r, httplib::Response& w) {
      // The number in the path is the count of redirects still to come, with 302 for even and 307
      // for odd ones. /r/4 takes four hops to reach /r/0 and is allowed; /r/5 takes one too many.
      int left = std::stoi(r.matches[1].str());
      if (left == 0) {
        w.set_content(kPNG, "image/png");
      } else {
        w.set_redirect("/r/" + std::to_string(left - 1), left % 2 == 0 ? 302 : 307);
      }
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& w) {
      w.set_redirect("ftp://127.0.0.1/img.png");
    });
    s.Get("/to-private", [this](const httplib::Request&, httplib::Response& w) {
      w.set_redirect("http://10.0.0.1:" + std::to_string(srv.port()) + "/img");
    });
    s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      // Runs before routing, so requests for unknown paths count too. Unhandled lets the normal
      // handler go on.
      ++requests;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv.Start();
  }

  // The length is given because the bytes contain NULs, at which a plain C string would end. It is
  // also the bytes=16 expected in the log.
  static inline const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  httpx::LoopbackServer srv;
  std::atomic<int> requests = 0;
  std::mutex mu;
  std::string accept;
  std::string agent;
};

struct Outcome {
  std::string result;  // the data URI, or "error"
  std::string log;
};

Outcome Fetch(remoteImageFetcher& f, const std::string& url,
              const base::Context& ctx = base::Context::Background()) {
  // Has to exist before the call, or the line that fetch logs would be missed.
  LogCapture capture;
  auto got = f.fetch(ctx, url);
  Outcome out{got ? *got : "error", capture.Take()};
  if (!got) {
    EXPECT_TRUE(base::Is(got.error(), errRemoteImageUnavailable)) << got.error().text();
  }
  return out;
}

TEST(RemoteImageFetcher, AnswersAgainstARealServer) {
  RemoteImageServer s;
  auto f = newRemoteImageFetcherWithAddressCheck(publicOrLoopback);
  const std::string png_uri =
      "data:image/png;base64," + base::EncodeBase64(RemoteImageServer::kPNG);
  struct Case {
    std::string url;
    // The trailing space in these texts closes the last number, so "bytes=16 " cannot match
    // bytes=160.
    std::string log;     // the part of the log line that must appear
    std::string result;  // the data URI, "error", or a prefix ending in ","
  } cases[] = {
      {s.srv.URL("/img"), "completed: http_status=200 bytes=16 ", png_uri},
      {s.srv.URL("/html"), "reason=not_image http_status=200 ", "error"},
      {s.srv.URL("/missing"), "reason=http_status http_status=404 ", "error"},
      {s.srv.URL("/exact"), "completed: http_status=200 bytes=8388608 ", "data:image/gif;base64,"},
      {s.srv.URL("/exact-chunked"), "completed: http_status=200 bytes=8388608 ",
       "data:image/gif;base64,"},
      {s.srv.URL("/over"), "reason=too_large http_status=200 ", "error"},
      {s.srv.URL("/over-chunked"), "reason=too_large http_status=200 ", "error"},
      {s.srv.URL("/r/4"), "completed: http_status=200 bytes=16 ", png_uri},
      {s.srv.URL("/r/5"), "reason=network http_status=0 ", "error"},
      {s.srv.URL("/to-ftp"), "reason=unsupported_url http_status=0 ", "error"},
      {s.srv.URL("/to-private"), "reason=non_public_address http_status=0 ", "error"},
      {"ftp://127.0.0.1/img.png", "reason=unsupported_url http_status=0 ", "error"},
      {"data:image/png;base64,AAAA", "reason=unsupported_url http_status=0 ", "error"},
      {"http:///img", "reason=unsupported_url http_status=0 ", "error"},
      {"http://", "reason=unsupported_url http_status=0 ", "error"},
  };
  for (const Case& c : cases) {
    Outcome got = Fetch(*f, c.url);
    EXPECT_NE(
        got.log.find("Remote image fetch " +
                     std::string(c.result == "error" ? "stopped: outcome=failed " : "") + c.log),
        std::string::npos)
        << c.url << "\n"
        << got.log;
    // The bodies of 8 MiB are checked by prefix; their size is already checked through bytes= in
    // the log.
    if (c.result.ends_with(",")) {
      EXPECT_TRUE(got.result.starts_with(c.result)) << c.url << ": " << got.result.substr(0, 40);
    } else {
      EXPECT_EQ(got.result, c.result) << c.url;
    }
  }
  // The server's threads write these fields. Only /img records them, and the first row is the one
  // that reaches it.
  std::lock_guard l(s.mu);
  EXPECT_EQ(s.accept, kRemoteImageAccept);
  EXPECT_EQ(s.agent, "<none>");
}

TEST(RemoteImageFetcher, TheProgramsFetcherNeverDialsTheLocalNetwork) {
  RemoteImageServer s;
  auto f = newRemoteImageFetcher();
  for (const std::string& url : {
           s.srv.URL("/img"),
           // A name is judged by the address it resolves to.
           "http://localhost:" + std::to_string(s.srv.port()) + "/img",
           std::string("http://10.1.2.3/img"),
           "http://[::ffff:100.64.0.1]:" + std::to_string(s.srv.port()) + "/img",
       }) {
    Outcome got = Fetch(*f, url);
    EXPECT_EQ(got.result, "error") << url;
    EXPECT_NE(got.log.find("reason=non_public_address http_status=0 "), std::string::npos)
        << url << "\n"
        << got.log;
  }
  // The errors alone would not show when the refusal came. A count of zero shows that no request
  // arrived, not even for the localhost name.
  EXPECT_EQ(s.requests, 0);
}

// The headers arrive at once, hence http_status=200 beside the timeout. The caller's 300 ms end
// the call, long before the 30 seconds or more that the 3000 writes would take.
TEST(RemoteImageFetcher, ASlowBodyEndsWithTheCallersDeadline) {
  httpx::LoopbackServer srv;
  std::atomic<bool> done = false;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("image/png", [&](size_t, httplib::DataSink& sink) {
      // One byte at a time until the client goes away; the bound only ends
      // a test that failed to stop.
      for (int i = 0; i < 3000 && !done; ++i) {
        // A failed write means the client has gone, which ends the handler early.
        if (!sink.write("x", 1)) return false;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    });
  });
  srv.Start();
  auto f = newRemoteImageFetcherWithAddressCheck(publicOrLoopback);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  Outcome got = Fetch(*f, srv.URL("/slow"), ctx);
  // Ends the handler's loop even if a write has not failed yet, so the server is not kept busy.
  done = true;
  EXPECT_EQ(got.result, "error");
  EXPECT_NE(got.log.find("reason=timeout http_status=200 "), std::string::npos) << got.log;
}

}  // namespace
}  // namespace varlo::service
