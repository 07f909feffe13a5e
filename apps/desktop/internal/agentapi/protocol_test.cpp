/*
 * Checks the exact encoded text of requests and answers, which malformed lines the request decoder
 * refuses, that an agent error is found again after wrapping, and the socket path's length on both
 * sides of its limit.
 */
#include "internal/agentapi/protocol.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace varlo::agentapi {
namespace {

std::string Encode(const Json& j) { return base::EncodeJSON(j); }

TEST(ProtocolTest, RecordsKeepKeyOrderAndPresenceRules) {
  // "thread_id" comes before "full" in the expected text although it sorts after it, so params too
  // must keep the order they were parsed in.
  Request req{1, "thread", Json::parse(R"({"thread_id":"t1","full":true})"), "Claude Code", "1.2"};
  EXPECT_EQ(Encode(req),
            R"({"protocol":1,"method":"thread","params":{"thread_id":"t1","full":true},)"
            R"("agent":"Claude Code","client_version":"1.2"})");
  EXPECT_EQ(Encode(Request{1, "accounts", std::nullopt, "", ""}),
            R"({"protocol":1,"method":"accounts"})");

  // Json(nullptr) is a set result whose value is null, unlike std::nullopt in the error answers
  // below, which drops the key.
  Response ok{1, "0.9.1", Json(nullptr), std::nullopt};
  EXPECT_EQ(Encode(ok), R"({"protocol":1,"app_version":"0.9.1","result":null})");
  // An error answer has no result; no retry time means no key.
  Response failed{1, "", std::nullopt, Error{"not_found", "No <such> thread.", 0}};
  EXPECT_EQ(
      Encode(failed),
      R"({"protocol":1,"error":{"code":"not_found","message":"No \u003csuch\u003e thread."}})");
  Response limited{1, "", std::nullopt, Error{"rate_limited", "Wait.", 6}};
  EXPECT_EQ(
      Encode(limited),
      R"({"protocol":1,"error":{"code":"rate_limited","message":"Wait.","retry_after_seconds":6}})");

  // The round trip shows that an absent "result" decodes to an unset optional, and that the retry
  // time comes back with the error.
  auto back = DecodeResponse(Encode(limited));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Result);
  EXPECT_EQ(back->Error, (Error{"rate_limited", "Wait.", 6}));
}

TEST(ProtocolTest, DecodeRequest) {
  struct Case {
    const char* line;
    bool ok;
    int64_t protocol;
    const char* method;
    const char* params;  // encoded, or "" for none
  };
  // Refused rows cover a string and a fraction for the protocol, a number for the method, an array
  // instead of an object, text after the object, and an empty line. They give only the first two
  // fields, so the rest are zero or null pointers.
  const Case cases[] = {
      {R"({"protocol":1,"method":"status","params":{"draft_id":"d"},"agent":"x"})", true, 1,
       "status", R"({"draft_id":"d"})"},
      // Unknown top-level keys are ignored; a missing protocol reads as 0.
      {R"({"method":"accounts","extra":[1,2]})", true, 0, "accounts", ""},
      {R"({"protocol":null,"method":null,"params":{}})", true, 0, "", "{}"},
      {R"({"protocol":"1","method":"status"})", false},
      {R"({"protocol":1.5,"method":"status"})", false},
      {R"({"protocol":1,"method":7})", false},
      {R"([1,2])", false},
      {R"({"protocol":1,"method":"status"} trailing)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = DecodeRequest(c.line);
    ASSERT_EQ(r.has_value(), c.ok);
    // Must come before the checks below: a refused row has no decoded request to look into, and
    // its method and params are null pointers.
    if (!c.ok) continue;
    EXPECT_EQ(r->Protocol, c.protocol);
    EXPECT_EQ(r->Method, c.method);
    EXPECT_EQ(r->Params ? Encode(*r->Params) : "", c.params);
  }
}

TEST(ProtocolTest, AgentErrorsSurviveWrapping) {
  base::Error err = Errorf(kCodeNotFound, "Varlo has no account %s.", "a@b.c");
  EXPECT_EQ(err.text(), "not_found: Varlo has no account a@b.c.");
  // The %w verb keeps err in the chain. The error found is therefore the original record, without
  // the "read thread: " prefix.
  base::Error wrapped = base::Errorf("read thread: %w", err);
  const Error* found = AsError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, (Error{"not_found", "Varlo has no account a@b.c.", 0}));
  EXPECT_EQ(AsError(base::Error::New("disk full")), nullptr);
  EXPECT_EQ(AsError(ErrAppNotRunning)->Code, "app_not_running");
}

TEST(ProtocolTest, SocketPathLimit) {
  // "/" + name + "/agent.sock" is 103 bytes with a 91-byte name.
  std::string ok_dir = "/" + std::string(91, 'd');
  // The two trailing slashes must be cleaned away before the length is measured: 1 + 91 + 11 bytes
  // gives exactly 103, which is still accepted.
  auto ok = SocketPath(ok_dir + "//");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, ok_dir + "/agent.sock");
  EXPECT_EQ(ok->size(), 103u);

  // One more letter in the name makes 104 bytes, the shortest path that is refused.
  auto too_long = SocketPath(ok_dir + "x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "agent socket path is 104 bytes, over the 103-byte limit");
}

}  // namespace
}  // namespace varlo::agentapi
