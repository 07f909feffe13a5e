/*
 * Opens a JMAP session and turns the server's answers into values or errors for the rest of the
 * provider. New hands out an adapter only after the session is fetched and a mail account found,
 * so later requests can count on accountID_. call sends a group of method calls and wraps failures
 * of the exchange; method errors travel inside the answer and surface in firstResponse, which the
 * readers share. Answers to /set and /import get a second check, because the method can succeed
 * while an object in it is refused.
 */
#include "internal/provider/jmap/adapter.h"

#include "internal/base/format.h"
#include "internal/base/jsonfield.h"
#include "internal/compose/build.h"

namespace varlo::jmap {
namespace {

using base::ArrayField;
using base::StringField;

}  // namespace

// Wraps the typed method error with %w, so mapChanges can take it out again and look at its type.
base::Error methodErrorOf(const Invocation& inv) {
  return base::Errorf("jmap method error: %w", methodError(StringField(inv.args, "type"),
                                                           StringField(inv.args, "description")));
}

// Stops at the first error or the first match, whichever comes earlier, so a failed query is
// reported even when a later call was the one asked for. The pointer leads into `answer`, which
// must outlive it; callers therefore hold the answer in a variable.
base::Result<const JSON*> firstResponse(const std::vector<Invocation>& answer,
                                        std::string_view name) {
  for (const Invocation& inv : answer) {
    if (inv.name == "error") return methodErrorOf(inv);
    if (inv.name == name) return &inv.args;
  }
  return base::Errorf("jmap: no %s in response", name);
}

namespace {

// A creation id of a /set or /import answer: "notCreated" first, then
// "created"; the created record's "id".
base::Result<std::string> Created(const JSON& args, std::string_view method,
                                  std::string_view creationID) {
  // With {"notCreated": {"import": {"type": "invalidEmail"}}} this ends in "jmap Email/import not
  // created: invalidEmail".
  const JSON& not_created = base::ObjectField(args, "notCreated");
  if (auto it = not_created.find(creationID); it != not_created.end()) {
    return base::Errorf("jmap %s not created: %s", method, StringField(*it, "type"));
  }
  const JSON& created = base::ObjectField(args, "created");
  if (auto it = created.find(creationID); it != created.end()) return StringField(*it, "id");
  // An id found in neither object is an error, so silence from the server is not taken for
  // success.
  return base::Errorf("jmap %s: creation id %q missing from response", method, creationID);
}

}  // namespace

base::Result<std::unique_ptr<Adapter>> Adapter::New(const base::Context& ctx,
                                                    std::string_view sessionURL,
                                                    std::string_view apiToken,
                                                    std::shared_ptr<httpx::Doer> http) {
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<Adapter> a(new Adapter());
  a->client_ =
      std::make_unique<Client>(std::move(http), std::string(sessionURL), std::string(apiToken));
  if (base::Status st = a->client_->FetchSession(ctx); !st) {
    return wrapError("authenticate", st.error());
  }
  const Session& s = a->client_->session();
  a->accountID_ = StringField(s.primaryAccounts, kCapMail);
  // Each request names the account, so a session without one is refused here and not at the first
  // call.
  if (a->accountID_.empty()) return base::Error::New("jmap: no primary mail account");
  a->email_ = StringField(base::ObjectField(s.accounts, a->accountID_), "name");
  // Set before the adapter is returned, so a test can replace it afterwards.
  a->messageIDFn = compose::GenerateMessageID;
  return a;
}

std::string Adapter::AccountEmail() { return email_; }

// Success means only that the server answered. The invocations may still hold method errors, so
// each answer must go through one of the readers.
base::Result<std::vector<Invocation>> Adapter::call(const base::Context& ctx, std::string_view op,
                                                    std::vector<Call> calls) {
  auto answer = client_->Do(ctx, calls);
  if (!answer) return wrapError(op, answer.error());
  return std::move(*answer);
}

base::Error wrapError(std::string_view op, const base::Error& err) {
  if (isAuthError(err)) {
    // Both errors are wrapped, so a caller can test for the authentication failure and still reach
    // the cause.
    return base::Errorf("jmap %s: %w: %w", op, provider::ErrAuthenticationFailed, err);
  }
  return base::Errorf("jmap %s: %w", op, err);
}

bool isAuthError(const base::Error& err) {
  if (const HTTPError* h = base::As<HTTPError>(err)) {
    if (h->httpStatus == 401 || h->status == 401) return true;
  }
  // A match on the error's wording, tried when no 401 was found. Rewording that message where it
  // is made would stop it from counting as an authentication failure.
  return err.text().find("couldn't authenticate") != std::string::npos;
}

// Returns a copy, so unlike the pointer from firstResponse the result does not depend on `answer`
// staying alive.
base::Result<JSON> firstMailboxGet(const std::vector<Invocation>& answer) {
  return *TRY(firstResponse(answer, "Mailbox/get"));
}

base::Result<std::string> firstMailboxSet(const std::vector<Invocation>& answer,
                                          std::string_view creationID) {
  const JSON* args = TRY(firstResponse(answer, "Mailbox/set"));
  return Created(*args, "Mailbox/set", creationID);
}

base::Result<JSON> firstEmailQuery(const std::vector<Invocation>& answer) {
  return *TRY(firstResponse(answer, "Email/query"));
}

base::Result<JSON> firstEmailGet(const std::vector<Invocation>& answer) {
  return *TRY(firstResponse(answer, "Email/get"));
}

base::Result<std::string> firstEmailImport(const std::vector<Invocation>& answer,
                                           std::string_view creationID) {
  const JSON* args = TRY(firstResponse(answer, "Email/import"));
  return Created(*args, "Email/import", creationID);
}

base::Result<JSON> firstIdentityGet(const std::vector<Invocation>& answer) {
  return *TRY(firstResponse(answer, "Identity/get"));
}

base::Status checkEmailSubmissionSet(const std::vector<Invocation>& answer,
                                     std::string_view creationID) {
  const JSON* args = TRY(firstResponse(answer, "EmailSubmission/set"));
  // The new submission's id is dropped; the call matters only for the error it returns on refusal
  // or a missing id.
  TRY(Created(*args, "EmailSubmission/set", creationID));
  return base::Ok();
}

base::Status checkEmailSet(const std::vector<Invocation>& answer) {
  const JSON* args = TRY(firstResponse(answer, "Email/set"));
  const JSON& not_updated = base::ObjectField(*args, "notUpdated");
  // Any entry fails the check, and only the first is named, as in "jmap Email/set not updated
  // locked: forbidden".
  if (!not_updated.empty()) {
    auto it = not_updated.begin();
    return base::Errorf("jmap Email/set not updated %s: %s", it.key(), StringField(*it, "type"));
  }
  return base::Ok();
}

base::Result<provider::Changes> mapChanges(const std::vector<Invocation>& answer) {
  auto args = firstResponse(answer, "Email/changes");
  if (!args) {
    const MethodError* me = asMethodError(args.error());
    // The server can no longer tell what changed since the given state. This gets its own error so
    // the caller can tell it from a failure worth retrying; other errors pass through unchanged.
    if (me != nullptr && me->type == "cannotCalculateChanges") {
      return provider::ErrSyncTokenExpired;
    }
    return args.error();
  }
  provider::Changes changes;
  auto ids = [&](std::string_view key) {
    std::vector<std::string> out;
    for (const JSON& id : ArrayField(**args, key)) {
      // Entries that are not strings are skipped, since get<std::string>() would throw on them.
      if (id.is_string()) out.push_back(id.get<std::string>());
    }
    return out;
  };
  changes.Created = ids("created");
  changes.Updated = ids("updated");
  changes.Destroyed = ids("destroyed");
  changes.NewState = StringField(**args, "newState");
  return changes;
}

// The empty list matters: in JMAP, leaving `ids` out asks for all objects.
Call emailStateGet(std::string_view accountID) {
  return {"Email/get", {{"accountId", accountID}, {"ids", JSON::array()}}};
}

// JMAP takes a list of sort rules, and the explicit array keeps the single rule inside one.
JSON newestFirst() { return JSON::array({{{"property", "receivedAt"}, {"isAscending", false}}}); }

}  // namespace varlo::jmap
