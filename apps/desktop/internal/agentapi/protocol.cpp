/*
 * Converts the protocol's records to JSON and back, raises and finds agent errors, and builds the
 * socket path. Encoding adds keys one by one to an ordered object, so the order of the assignments
 * is the order on the wire. Decoding parses the line into an object and then reads field by field,
 * stopping at the first failure; params and results stay as raw Json.
 */
#include "internal/agentapi/protocol.h"

#include "internal/base/json.h"
#include "internal/base/jsonfield.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"

namespace varlo::agentapi {
namespace {

// Reading follows the records' types strictly, and a null value leaves the
// field at its zero value, so a sender's mistake is refused rather than
// guessed at.
template <class T>
base::Status Read(const Json& obj, const char* key, T& out) {
  if (auto st = base::ReadField(obj, key, out); !st) return base::Errorf("json: %w", st.error());
  return base::Ok();
}

base::Result<Json> ParseObject(std::string_view line) {
  Json j = TRY(base::ParseJSON(line));
  if (!j.is_object()) return base::Error::New("json: not an object");
  return j;
}

}  // namespace

void to_json(Json& j, const Request& r) {
  j = Json::object();
  j["protocol"] = r.Protocol;
  j["method"] = r.Method;
  // This tests whether the optional is set, not its value: Params holding a JSON null is still
  // written, as "params":null.
  if (r.Params) j["params"] = *r.Params;
  if (!r.Agent.empty()) j["agent"] = r.Agent;
  if (!r.ClientVersion.empty()) j["client_version"] = r.ClientVersion;
}

void to_json(Json& j, const Error& e) {
  j = Json::object();
  j["code"] = e.Code;
  j["message"] = e.Message;
  if (e.RetryAfterSeconds != 0) j["retry_after_seconds"] = e.RetryAfterSeconds;
}

void to_json(Json& j, const Response& r) {
  j = Json::object();
  j["protocol"] = r.Protocol;
  if (!r.AppVersion.empty()) j["app_version"] = r.AppVersion;
  if (r.Result) j["result"] = *r.Result;
  if (r.Error) j["error"] = *r.Error;
}

base::Result<Request> DecodeRequest(std::string_view line) {
  Json j = TRY(ParseObject(line));
  Request r;
  TRY(Read(j, "protocol", r.Protocol));
  TRY(Read(j, "method", r.Method));
  TRY(Read(j, "agent", r.Agent));
  TRY(Read(j, "client_version", r.ClientVersion));
  // As in encoding, an explicit null gives a set Params holding null, while a missing key leaves
  // it unset.
  if (auto it = j.find("params"); it != j.end()) r.Params = std::move(*it);
  return r;
}

base::Result<Response> DecodeResponse(std::string_view line) {
  Json j = TRY(ParseObject(line));
  Response r;
  // A new Response starts at ProtocolVersion, so without this reset an answer lacking "protocol"
  // would pass for version 1.
  r.Protocol = 0;
  TRY(Read(j, "protocol", r.Protocol));
  TRY(Read(j, "app_version", r.AppVersion));
  if (auto it = j.find("result"); it != j.end()) r.Result = std::move(*it);
  // A null "error" counts as absent. An answer carrying both keys is accepted with both fields
  // set.
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Error::New("json: error is not an object");
    agentapi::Error e;
    TRY(Read(*it, "code", e.Code));
    TRY(Read(*it, "message", e.Message));
    TRY(Read(*it, "retry_after_seconds", e.RetryAfterSeconds));
    r.Error = std::move(e);
  }
  return r;
}

base::Error MakeError(agentapi::Error e) {
  // The text is built before the call because the order of evaluating arguments is unspecified,
  // and e could already be moved from.
  std::string text = e.Text();
  return base::Error::Typed(std::move(text), std::move(e));
}

const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

base::Result<std::string> SocketPath(std::string_view data_dir) {
  std::string path = paths::Join({data_dir, paths::kAgentSocketName});
  if (path.size() > maxSocketPathLength) {
    return base::Errorf("agent socket path is %d bytes, over the %d-byte limit", path.size(),
                        maxSocketPathLength);
  }
  return path;
}

}  // namespace varlo::agentapi
