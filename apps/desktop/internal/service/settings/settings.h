// Settings: the bound service through which the page reads and changes the
// user's preferences (poll interval, time format and the system's hour
// cycle, theme, account order, hidden folders, signatures, notifications,
// remote images, from-account rules) and opens external links.
//
// Preferences are text key/value pairs of the settings table: booleans
// "true"/"false", lists as JSON arrays of strings, numbers in decimal. A
// rejected value is never stored; a bad stored scalar reads as its default.
// Store errors come back unchanged.
//
// Thread-safety: every method may be called from several threads at once.
// Single-key writes are independent upserts; SetFolderShown serialises its
// read-modify-write; Hour12 runs the hour-cycle probe at most once at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/account.h"
#include "internal/repo/from_account_rules.h"
#include "internal/repo/remote_image_permissions.h"
#include "internal/repo/settings.h"
#include "internal/service/common/ctx.h"
#include "internal/service/common/system_open.h"

namespace varlo::service {

inline constexpr std::string_view kPollIntervalKey = "poll_interval_seconds";
inline constexpr std::string_view kTimeFormatKey = "time_format";
inline constexpr std::string_view kThemeKey = "theme";
inline constexpr std::string_view kSignatureSharedEnabledKey = "signature_shared_enabled";
inline constexpr std::string_view kSignatureSharedKey = "signature_shared";
inline constexpr std::string_view kNotificationsEnabledKey = "notifications_enabled";
inline constexpr std::string_view kRemoteImagesAlwaysLoadKey = "remote_images_always_load";

inline constexpr int kMinPollIntervalSeconds = 60;
inline constexpr int kMaxPollIntervalSeconds = 3600;
inline constexpr int kDefaultPollIntervalSeconds = 300;

// The stored poll interval as the runner and the page read it: a decimal
// whole number from 60 to 3600, else 300.
int parsePollInterval(std::string_view stored);

// The locale's pattern for its preferred hour symbol ("HH:mm", "h:mm a"),
// from ICU's pattern generator for the "j" skeleton in the process's
// default locale (LC_ALL, LC_TIME, LANG). Errors: "varlo: read system hour
// pattern: %w".
base::Result<std::string> readSystemHourPattern();
// The same for a named ICU locale ("en_US"); nullptr for the default.
base::Result<std::string> hourPatternFor(const char* locale);

// The native calls of the service; tests and the desktop shell replace them.
struct SettingsPlatform {
  std::function<base::Result<std::string>()> readSystemHourPattern = service::readSystemHourPattern;
  std::function<base::Status(const std::string& url)> openURL = systemOpen;
  // The application's forced appearance: 1 light, 2 dark, anything else
  // follows the system. Asynchronous on the UI thread. Empty until the
  // shell provides it.
  std::function<void(int mode)> setAppAppearance;
};

// Maps "dark" to 2, "light" to 1, anything else to 0 and passes it to
// `setAppAppearance` (nothing happens while that is empty).
void ApplyNativeTheme(std::string_view theme, const std::function<void(int)>& setAppAppearance);

// Each entry trimmed; empty entries and repeats dropped; first-seen order.
std::vector<std::string> cleanStringList(const std::vector<std::string>& list);
// The key's JSON array of strings ("[]" when absent), cleaned. A value that
// is not such an array fails with the decoding error.
base::Result<std::vector<std::string>> loadStringList(const base::Context& ctx,
                                                      repo::Settings& settings,
                                                      std::string_view key);
base::Status saveStringList(const base::Context& ctx, repo::Settings& settings,
                            std::string_view key, const std::vector<std::string>& list);

// Every failure of normalizeFromAccountPattern.
extern const base::Error errInvalidFromPattern;

// A from-account pattern in normal form: trimmed, lower case, one leading
// "@" dropped, and either an address whose domain is valid or a valid
// domain. Fails with errInvalidFromPattern.
base::Result<std::string> normalizeFromAccountPattern(std::string_view text);
// At least two non-empty labels separated by "."; no label holds "@" or
// starts or ends with "-".
bool validDomain(std::string_view domain);

class Settings {
 public:
  // `updatePollInterval` is the sync runner's UpdatePollInterval; when it is
  // empty a new interval is only stored.
  Settings(db::DB& rw, std::function<void(std::chrono::seconds)> updatePollInterval, CtxFn ctx,
           SettingsPlatform platform = {});

  base::Result<int> PollIntervalSeconds();
  // Errors: "poll interval must be between 60 and 3600 seconds".
  base::Status SetPollIntervalSeconds(int seconds);

  base::Result<std::string> TimeFormat();
  // Errors: "time format must be one of system, 12, 24".
  base::Status SetTimeFormat(std::string_view format);
  // Whether times show on the 12-hour clock; false when anything fails.
  bool Hour12();
  // "12" or "24" from the system's hour pattern, probed anew at every call.
  base::Result<std::string> SystemHourCycle();

  base::Result<std::string> Theme();
  // Errors: "theme must be one of system, light, dark". Applies the native
  // appearance once the value is stored.
  base::Status SetTheme(std::string_view theme);

  base::Result<std::vector<std::string>> AccountOrder();
  base::Status SetAccountOrder(const std::vector<std::string>& ids);
  base::Result<std::vector<std::string>> HiddenFolderIDs(std::string_view account_id);
  // Errors: "account id and folder id are required".
  base::Status SetFolderShown(std::string_view account_id, std::string_view folder_id, bool shown);

  // The shared signature when it is enabled (even when empty), else the
  // account's own.
  base::Result<std::string> GetSignature(std::string_view account_id);
  base::Result<std::string> GetAccountSignature(std::string_view account_id);
  base::Status SetSignature(std::string_view account_id, std::string_view html);
  base::Result<bool> SharedSignatureEnabled();
  base::Status SetSharedSignatureEnabled(bool enabled);
  base::Result<std::string> SharedSignature();
  base::Status SetSharedSignature(std::string_view html);

  base::Result<bool> NotificationsEnabled();
  base::Status SetNotificationsEnabled(bool enabled);
  base::Result<bool> RemoteImagesAlwaysLoad();
  base::Status SetRemoteImagesAlwaysLoad(bool enabled);

  // The sender is trimmed and lower-cased; an empty account id or sender
  // does nothing (and is never allowed).
  base::Status AllowImagesFrom(std::string_view account_id, std::string_view sender);
  base::Result<bool> IsImageSenderAllowed(std::string_view account_id, std::string_view sender);
  base::Status RemoveAllowedImageSender(std::string_view sender);
  // Distinct senders of all accounts, ascending; empty when there are none.
  base::Result<std::vector<std::string>> ListAllowedImageSenders();

  // Opens an http, https or mailto URL with the system. Errors: "varlo:
  // invalid url %q: %w", "varlo: refusing to open url with scheme %q", or
  // the opener's own (also logged as "open external URL").
  base::Status OpenExternalURL(std::string_view url);

  // From-account rules (every rule, by pattern).
  base::Result<std::vector<model::FromAccountRule>> ListFromAccountRules();
  // Errors: errInvalidFromPattern, "select an account", store errors (an
  // unknown account fails on the foreign key).
  base::Result<model::FromAccountRule> SetFromAccountRule(std::string_view pattern,
                                                          std::string_view account_id);
  // Deletes the rule of the trimmed, lower-cased text; a blank text does nothing.
  base::Status RemoveFromAccountRule(std::string_view pattern);

 private:
  base::Context ctx() const { return shellContext(ctx_); }
  base::Result<bool> readBool(std::string_view key, bool fallback);
  base::Status writeBool(std::string_view key, bool value);
  base::Result<std::string> readChoice(std::string_view key,
                                       std::span<const std::string_view> allowed);

  repo::Settings settings_;
  repo::RemoteImagePermissions imagePermissions_;
  repo::FromAccountRules fromAccountRules_;
  std::function<void(std::chrono::seconds)> updatePollInterval_;
  CtxFn ctx_;
  SettingsPlatform platform_;
  std::mutex mu_;  // serialises SetFolderShown
  std::mutex hourCycleMu_;
  std::string systemHourCycle_;  // "" until the first successful probe
};

}  // namespace varlo::service
