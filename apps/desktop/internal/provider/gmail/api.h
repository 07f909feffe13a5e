// The Gmail REST API client: requests for the user "me" under a base URL,
// answers as JSON, failures as errors.
//
// A non-2xx answer becomes an error carrying base::GmailAPIError with the
// HTTP status and the reasons of the answer's error list; the text is
// "googleapi: Error <status>: <message>". Transport and token failures come
// back as the HTTP client reports them.
//
// Thread-safety: Service is immutable after construction; calls may run
// concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/jsonfield.h"
#include "internal/httpx/client.h"
#include "internal/httpx/url.h"

namespace varlo::gmail {

inline constexpr std::string_view kDefaultBaseURL = "https://gmail.googleapis.com/";

using JSON = nlohmann::ordered_json;

// Waits `d` unless the context ends first (then its error).
using SleepFunc = std::function<base::Status(const base::Context& ctx, std::chrono::nanoseconds d)>;
base::Status SleepContext(const base::Context& ctx, std::chrono::nanoseconds d);

// How a throttled answer (429, or 403 with a rate-limit reason) is waited
// out before the request is repeated: the server's Retry-After when it gives
// one, else 1 s doubling; at most `max_waits` waits, and none when the server
// asks for more than `max_wait` (the caller's next pass comes sooner).
struct Throttling {
  int max_waits = 3;
  std::chrono::seconds max_wait{60};
  SleepFunc sleep = SleepContext;
};

class Service {
 public:
  // `base_url` ends with "/"; paths such as "gmail/v1/users/me/labels" are
  // appended to it.
  Service(std::shared_ptr<httpx::Doer> http, std::string base_url, Throttling throttling = {});

  // One request under "gmail/v1/users/me/"; `body`, when given, is sent as
  // JSON.
  base::Result<JSON> Call(const base::Context& ctx, std::string_view method, std::string_view path,
                          const httpx::Params& params = {}) const;
  base::Result<JSON> Call(const base::Context& ctx, std::string_view method, std::string_view path,
                          const httpx::Params& params, const JSON& body) const;

  // `req` sent as it is, throttled answers waited out; the answer of any
  // other status is returned for the caller to read.
  base::Result<httpx::Response> Send(const base::Context& ctx, const httpx::Request& req) const;

  // The answer's error when its status is not 2xx; Ok otherwise.
  static base::Status Check(const httpx::Response& resp);

  const std::string& baseURL() const { return base_url_; }

 private:
  base::Result<JSON> call(const base::Context& ctx, std::string_view method, std::string_view path,
                          const httpx::Params& params, const JSON* body) const;

  std::shared_ptr<httpx::Doer> http_;
  std::string base_url_;
  Throttling throttling_;
};

// The parts of a Gmail message resource the adapter reads.
struct MessagePartHeader {
  std::string name;
  std::string value;
};

struct MessagePartBody {
  std::string attachmentId;
  int64_t size = 0;
  std::string data;  // base64url
};

struct MessagePart {
  std::string mimeType;
  std::string filename;
  std::vector<MessagePartHeader> headers;
  std::optional<MessagePartBody> body;
  std::vector<MessagePart> parts;
};

struct GmailMessage {
  std::string id;
  std::string threadId;
  std::vector<std::string> labelIds;
  std::string snippet;
  int64_t internalDate = 0;
  std::string raw;
  std::optional<MessagePart> payload;
};

// Reads a message resource; fields of the wrong type are taken as absent,
// and parts nested deeper than a sane MIME tree are dropped.
GmailMessage ParseMessage(const JSON& json);

using base::ArrayField;
using base::StringField;
// Gmail sends 64-bit numbers as strings of decimal digits; either form is
// read.
using base::Uint64Field;

}  // namespace varlo::gmail
