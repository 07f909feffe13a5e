/*
 * Turns a mail category and a count into a notification request and passes it to a
 * notificationCenter. Send runs in a fixed order: build the request, ask for authorization,
 * deliver. The first step that fails ends the send, so a bad argument never reaches the center.
 * Between sends the notifier changes just one atomic flag, which keeps repeated failures from
 * repeating the log line about an absent service.
 */
#include "internal/notify/notify.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/logging/logging.h"

namespace varlo::notify {
namespace {

// getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop goes
// on from the bytes it already has. Success means all n bytes are filled.
base::Status systemRandom(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("getrandom: %s", std::string(std::strerror(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

std::string_view String(Category c) {
  switch (c) {
    case kNewMail:
      return "new-mail";
    case kSnoozedMail:
      return "snoozed-mail";
    default:
      return "unknown";
  }
}

base::Result<notificationRequest> buildRequest(Category category, int count,
                                               const RandomFunc& random) {
  // Rejecting other categories here lets the else branch below take kSnoozedMail for granted.
  if (count < 1 || (category != kNewMail && category != kSnoozedMail)) {
    return base::Error::New("unsupported notification");
  }
  notificationRequest req;
  auto& p = req.payload;
  if (category == kNewMail) {
    p.title = "New Mail";
    p.body = count == 1 ? "1 new message" : base::Sprintf("%d new messages", count);
  } else {
    p.title = "Snoozed Mail";
    p.body =
        count == 1 ? "1 conversation returned" : base::Sprintf("%d conversations returned", count);
  }
  p.categoryIdentifier = std::string(String(category));
  p.threadIdentifier = p.categoryIdentifier;

  uint8_t bytes[16];
  if (auto st = random(bytes, sizeof bytes); !st) {
    return base::Errorf("create notification request identifier: %w", st.error());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // The high half of a byte comes first: 0x3A becomes "3a", and 16 bytes give 32 digits.
  for (uint8_t b : bytes) {
    req.identifier += kHex[b >> 4];
    req.identifier += kHex[b & 0xF];
  }
  return req;
}

base::Status nativeResult(std::string_view operation, int code) {
  if (code == 1) return {};
  if (code == -2) return base::Error::New("native notifications require an application bundle");
  return base::Errorf("native notification %s failed", std::string(operation));
}

// An empty RandomFunc, which is the default argument, selects systemRandom.
nativeNotifier::nativeNotifier(std::shared_ptr<notificationCenter> center, RandomFunc random)
    : center_(std::move(center)), random_(random ? std::move(random) : systemRandom) {}

base::Status nativeNotifier::Send(Category category, int count) {
  auto req = TRY(buildRequest(category, count, random_));
  const std::string cat(String(category));

  logging::Print("notification authorization attempted: options=alert,sound");
  auto granted = center_->requestAuthorization();
  if (!granted) {
    logging::Printf("notification authorization completed: outcome=failed retry=false %s",
                    logging::Classification(granted.error()));
    noteService(false);
    return base::Errorf("request notification authorization: %w", granted.error());
  }
  // A denial is an answer, not an unreachable service, so noteService is not called. The shared
  // error value lets a caller recognize the case with base::Is.
  if (!*granted) {
    logging::Print("notification authorization completed: outcome=denied retry=false");
    return errNotificationAuthorizationDenied;
  }
  logging::Print("notification authorization completed: outcome=granted retry=false");
  logging::Printf("native notification delivery attempted: category=%s", cat);

  if (auto st = center_->deliver(req); !st) {
    logging::Printf(
        "native notification delivery completed: category=%s outcome=failed "
        "retry=false %s",
        cat, logging::Classification(st.error()));
    noteService(false);
    return base::Errorf("deliver native notification: %w", st.error());
  }
  noteService(true);
  logging::Printf(
      "native notification delivery completed: category=%s outcome=succeeded "
      "retry=false",
      cat);
  return {};
}

void nativeNotifier::noteService(bool reached) {
  // exchange sets the flag and returns its old value in one step, so when several threads fail at
  // once a single one logs. The test of reached comes first, so a call for the other outcome
  // leaves the flag alone.
  if (!reached && !unavailable_logged_.exchange(true)) {
    logging::Print("notifications not shown: no notification service takes them");
  } else if (reached && unavailable_logged_.exchange(false)) {
    logging::Print("notifications shown again: a notification service takes them");
  }
}

std::unique_ptr<Notifier> New() { return std::make_unique<nativeNotifier>(newLibnotifyCenter()); }

}  // namespace varlo::notify
