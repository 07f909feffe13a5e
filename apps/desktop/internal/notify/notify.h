// Desktop notifications for new and returning mail, and the unread badge.
//
// A Notifier sends one notification of a category for a count of items.
// The program's notifier (New) goes through libnotify; without a
// notification service every Send fails with a clear error (never counts as
// shown), which the caller logs and goes on; the notifier itself says once
// per run that no service takes notifications, and again once one does. A
// service that appears later is used from the next Send on. The badge is the Unity LauncherEntry
// D-Bus signal that docks and panels read; without a session bus nothing happens.
//
// Thread-safety: Send and SetBadge may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varlo::notify {

// 1 new mail, 2 snoozed mail; any other value is unknown.
using Category = uint8_t;
inline constexpr Category kNewMail = 1;
inline constexpr Category kSnoozedMail = 2;

// "new-mail", "snoozed-mail" or "unknown".
std::string_view String(Category c);

class Notifier {
 public:
  virtual ~Notifier() = default;
  // One notification for `count` items of the category.
  virtual base::Status Send(Category category, int count) = 0;
};

inline const base::Error errNotificationAuthorizationDenied =
    base::Error::New("notification authorization denied");

// What a notification carries; only the title, body, category and thread
// identifiers are filled.
struct notificationPayload {
  std::string title;
  std::string subtitle;
  std::string body;
  std::string categoryIdentifier;
  std::string threadIdentifier;
  std::string summaryArgument;
  int summaryArgumentCount = 0;
  std::map<std::string, std::string> userInfo;
  std::vector<std::string> attachments;

  bool operator==(const notificationPayload&) const = default;
};

struct notificationRequest {
  std::string identifier;  // 32 lower-case hex digits from 16 random bytes
  notificationPayload payload;
};

// The system's notification service.
class notificationCenter {
 public:
  virtual ~notificationCenter() = default;
  virtual base::Status deliver(const notificationRequest& request) = 0;
  // Whether notifications may be shown.
  virtual base::Result<bool> requestAuthorization() = 0;
};

// Fills a buffer from a cryptographic random source.
using RandomFunc = std::function<base::Status(uint8_t* buf, size_t n)>;

class nativeNotifier : public Notifier {
 public:
  explicit nativeNotifier(std::shared_ptr<notificationCenter> center, RandomFunc random = {});
  base::Status Send(Category category, int count) override;

 private:
  // Whether the missing service has been logged since it was last seen.
  void noteService(bool reached);

  std::shared_ptr<notificationCenter> center_;
  RandomFunc random_;
  std::atomic<bool> unavailable_logged_{false};
};

// The request for `count` items of a category. Errors: "unsupported
// notification", "create notification request identifier: %w".
base::Result<notificationRequest> buildRequest(Category category, int count,
                                               const RandomFunc& random);

// Error of a native result code for an operation ("authorization",
// "delivery"): 1 none, -2 "native notifications require an application
// bundle", else "native notification %s failed".
base::Status nativeResult(std::string_view operation, int code);

// The libnotify center.
std::shared_ptr<notificationCenter> newLibnotifyCenter();

// The program's notifier: libnotify.
std::unique_ptr<Notifier> New();

// Shows `count` on the program's launcher icon; 0 or less removes it.
void SetBadge(int count);

// The launcher the badge names and the object path its signal comes from.
inline constexpr char kLauncherAppURI[] = "application://varlo.desktop";
inline constexpr char kLauncherObjectPath[] = "/com/canonical/unity/launcherentry/varlo";

}  // namespace varlo::notify
