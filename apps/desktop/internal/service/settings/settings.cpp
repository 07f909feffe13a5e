/*
 * Turns the text held in the settings store into typed preferences, and hands image permissions
 * and external links to their own collaborators. The free functions parse, trim and clean values;
 * the Settings methods add the key, the default and a fresh context. A setter with a fixed range
 * or set of values checks first, stores second and only then tells the poll runner or the native
 * theme, so a refused value or failed store has no side effect. Two mutexes guard separate things:
 * mu_ the hidden-folder update, hourCycleMu_ the cached hour cycle.
 */
#include "internal/service/settings/settings.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <span>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/logging/logging.h"
#include "internal/repo/accounts.h"
#include "internal/repo/jsonlist.h"
#include "internal/repo/text.h"

namespace varlo::service {
namespace {

using Choices = std::span<const std::string_view>;
// readChoice answers "system" for anything outside its list, so both preference lists carry that
// member. The setters' error texts spell the members out and have to change along with these
// arrays.
constexpr std::string_view kTimeFormats[] = {"system", "12", "24"};
constexpr std::string_view kThemes[] = {"system", "light", "dark"};
constexpr std::string_view kExternalURLSchemes[] = {"http", "https", "mailto"};

// The comparison is exact, with no trimming or case folding: "Dark" and " 12" are not members.
bool contains(Choices set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<long long> parseWhole(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars skips no white space and stops at the first non-digit, so " 120" fails with an
  // error code and "120s" fails because end falls short of the end of the text. A number too large
  // for long long is caught by ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string normalizeSender(std::string_view sender) {
  return repo::ToLower(base::TrimUnicodeSpace(sender));
}

}  // namespace

// An out-of-range number gives the default and is not clamped: "59" reads as 300, not 60. The
// range test runs on the long long, which keeps the narrowing to int lossless.
int parsePollInterval(std::string_view stored) {
  auto n = parseWhole(stored);
  if (!n || *n < kMinPollIntervalSeconds || *n > kMaxPollIntervalSeconds) {
    return kDefaultPollIntervalSeconds;
  }
  return static_cast<int>(*n);
}

base::Result<std::string> hourPatternFor(const char* locale) {
  auto fail = [](UErrorCode status) {
    return base::Errorf("varlo: read system hour pattern: %w",
                        base::Error::New(std::string("icu: ") + u_errorName(status)));
  };
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = locale ? icu::Locale(locale) : icu::Locale::getDefault();
  std::unique_ptr<icu::DateTimePatternGenerator> gen(
      icu::DateTimePatternGenerator::createInstance(loc, status));
  // ICU reports through status instead of throwing, so it has to be checked before gen is used.
  if (U_FAILURE(status) || !gen) return fail(status);
  icu::UnicodeString pattern = gen->getBestPattern(icu::UnicodeString("j"), status);
  if (U_FAILURE(status)) return fail(status);
  std::string out;
  pattern.toUTF8String(out);
  return std::string(base::TrimUnicodeSpace(out));
}

base::Result<std::string> readSystemHourPattern() { return hourPatternFor(nullptr); }

void ApplyNativeTheme(std::string_view theme, const std::function<void(int)>& setAppAppearance) {
  int mode = theme == "dark" ? 2 : theme == "light" ? 1 : 0;
  if (setAppAppearance) setAppAppearance(mode);
}

// The set holds views into the caller's strings, not into out, whose strings may move when the
// vector grows. The input therefore has to stay unchanged during the loop. Repeats are compared
// after trimming: {"a_2", " a_1 ", "a_1"} gives {"a_2", "a_1"}.
std::vector<std::string> cleanStringList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& entry : list) {
    std::string_view trimmed = base::TrimUnicodeSpace(entry);
    if (trimmed.empty() || seen.contains(trimmed)) continue;
    seen.insert(trimmed);
    out.emplace_back(trimmed);
  }
  return out;
}

// Cleaning on load as well as on save means that a stored list with blanks or repeats still
// reaches callers in clean form.
base::Result<std::vector<std::string>> loadStringList(const base::Context& ctx,
                                                      repo::Settings& settings,
                                                      std::string_view key) {
  std::string raw = TRY(settings.Get(ctx, key, "[]"));
  std::vector<std::string> list = TRY(repo::DecodeStringList(raw));
  return cleanStringList(list);
}

base::Status saveStringList(const base::Context& ctx, repo::Settings& settings,
                            std::string_view key, const std::vector<std::string>& list) {
  return settings.Set(ctx, key, repo::EncodeStringList(cleanStringList(list)));
}

Settings::Settings(db::DB& rw, std::function<void(std::chrono::seconds)> updatePollInterval,
                   CtxFn ctx, SettingsPlatform platform)
    : settings_(rw),
      imagePermissions_(rw),
      fromAccountRules_(rw),
      updatePollInterval_(std::move(updatePollInterval)),
      ctx_(std::move(ctx)),
      platform_(std::move(platform)) {}

// The fallback applies only when the key is absent. Stored text other than exactly "true" reads as
// false, even where the fallback is true.
base::Result<bool> Settings::readBool(std::string_view key, bool fallback) {
  std::string v = TRY(settings_.Get(ctx(), key, fallback ? "true" : "false"));
  return v == "true";
}

base::Status Settings::writeBool(std::string_view key, bool value) {
  return settings_.Set(ctx(), key, value ? "true" : "false");
}

base::Result<std::string> Settings::readChoice(std::string_view key,
                                               std::span<const std::string_view> allowed) {
  std::string v = TRY(settings_.Get(ctx(), key, "system"));
  if (!contains(allowed, v)) return std::string("system");
  return v;
}

base::Result<int> Settings::PollIntervalSeconds() {
  // An absent key arrives as "", which parsePollInterval rejects, so the default interval comes
  // from that one place.
  std::string v = TRY(settings_.Get(ctx(), kPollIntervalKey, ""));
  return parsePollInterval(v);
}

base::Status Settings::SetPollIntervalSeconds(int seconds) {
  if (seconds < kMinPollIntervalSeconds || seconds > kMaxPollIntervalSeconds) {
    return base::Errorf("poll interval must be between %d and %d seconds", kMinPollIntervalSeconds,
                        kMaxPollIntervalSeconds);
  }
  TRY(settings_.Set(ctx(), kPollIntervalKey, std::to_string(seconds)));
  // Reached only after the store succeeded, so the runner does not take up an interval that failed
  // to be saved.
  if (updatePollInterval_) updatePollInterval_(std::chrono::seconds(seconds));
  return base::Ok();
}

base::Result<std::string> Settings::TimeFormat() {
  return readChoice(kTimeFormatKey, kTimeFormats);
}

base::Status Settings::SetTimeFormat(std::string_view format) {
  if (!contains(kTimeFormats, format)) {
    return base::Error::New("time format must be one of system, 12, 24");
  }
  return settings_.Set(ctx(), kTimeFormatKey, format);
}

// An explicit "12" or "24" returns before the lock and needs no probe. For "system" the first
// successful answer is kept for the life of this object, so a later change of the system's pattern
// is not noticed here.
bool Settings::Hour12() {
  auto format = TimeFormat();
  if (!format) return false;
  if (*format == "12") return true;
  if (*format != "system") return false;
  // Held across the probe, so concurrent callers wait for one result instead of probing side by
  // side.
  std::lock_guard lock(hourCycleMu_);
  if (systemHourCycle_.empty()) {
    auto cycle = SystemHourCycle();
    // A failed probe leaves systemHourCycle_ empty, which makes the next call try again.
    if (!cycle) return false;
    systemHourCycle_ = *cycle;
  }
  return systemHourCycle_ == "12";
}

base::Result<std::string> Settings::SystemHourCycle() {
  std::string pattern = TRY(platform_.readSystemHourPattern());
  // The first hour letter decides. In "HH 'h'" the leading H gives "24" before the quoted h is
  // reached. A pattern with no hour letter counts as 24-hour.
  for (char c : pattern) {
    if (c == 'H' || c == 'k') return std::string("24");
    if (c == 'h' || c == 'K') return std::string("12");
  }
  return std::string("24");
}

base::Result<std::string> Settings::Theme() { return readChoice(kThemeKey, kThemes); }

base::Status Settings::SetTheme(std::string_view theme) {
  if (!contains(kThemes, theme))
    return base::Error::New("theme must be one of system, light, dark");
  TRY(settings_.Set(ctx(), kThemeKey, theme));
  ApplyNativeTheme(theme, platform_.setAppAppearance);
  return base::Ok();
}

base::Result<std::vector<std::string>> Settings::AccountOrder() {
  return loadStringList(ctx(), settings_, repo::kAccountOrderKey);
}

base::Status Settings::SetAccountOrder(const std::vector<std::string>& ids) {
  return saveStringList(ctx(), settings_, repo::kAccountOrderKey, ids);
}

base::Result<std::vector<std::string>> Settings::HiddenFolderIDs(std::string_view account_id) {
  return loadStringList(ctx(), settings_, repo::HiddenFolderIDsKey(account_id));
}

// Showing a folder that is not hidden, or hiding one twice, leaves the set as it was, so repeated
// calls are harmless.
base::Status Settings::SetFolderShown(std::string_view account_id, std::string_view folder_id,
                                      bool shown) {
  std::string_view account = base::TrimUnicodeSpace(account_id);
  std::string_view folder = base::TrimUnicodeSpace(folder_id);
  if (account.empty() || folder.empty()) {
    return base::Error::New("account id and folder id are required");
  }
  // Covers the load, the edit and the save. Without it two calls could read the same list, and the
  // later save would drop the other's change.
  std::lock_guard lock(mu_);
  base::Context c = ctx();
  std::string key = repo::HiddenFolderIDsKey(account);
  // A list that cannot be decoded ends the call here, before anything is written, so the stored
  // text is not overwritten.
  std::vector<std::string> listed = TRY(loadStringList(c, settings_, key));
  std::set<std::string> hidden(listed.begin(), listed.end());
  if (shown) {
    hidden.erase(std::string(folder));
  } else {
    hidden.insert(std::string(folder));
  }
  // std::set orders by byte, which is the order the sidebar expects.
  return saveStringList(c, settings_, key, {hidden.begin(), hidden.end()});
}

// A failure to read the flag is returned as an error; it does not fall back to the account's own
// signature.
base::Result<std::string> Settings::GetSignature(std::string_view account_id) {
  bool shared = TRY(SharedSignatureEnabled());
  if (shared) return SharedSignature();
  return GetAccountSignature(account_id);
}

base::Result<std::string> Settings::GetAccountSignature(std::string_view account_id) {
  return settings_.Get(ctx(), repo::SignatureKey(account_id), "");
}

base::Status Settings::SetSignature(std::string_view account_id, std::string_view html) {
  return settings_.Set(ctx(), repo::SignatureKey(account_id), html);
}

base::Result<bool> Settings::SharedSignatureEnabled() {
  return readBool(kSignatureSharedEnabledKey, false);
}

base::Status Settings::SetSharedSignatureEnabled(bool enabled) {
  return writeBool(kSignatureSharedEnabledKey, enabled);
}

base::Result<std::string> Settings::SharedSignature() {
  return settings_.Get(ctx(), kSignatureSharedKey, "");
}

base::Status Settings::SetSharedSignature(std::string_view html) {
  return settings_.Set(ctx(), kSignatureSharedKey, html);
}

base::Result<bool> Settings::NotificationsEnabled() {
  return readBool(kNotificationsEnabledKey, true);
}

base::Status Settings::SetNotificationsEnabled(bool enabled) {
  return writeBool(kNotificationsEnabledKey, enabled);
}

base::Result<bool> Settings::RemoteImagesAlwaysLoad() {
  return readBool(kRemoteImagesAlwaysLoadKey, false);
}

base::Status Settings::SetRemoteImagesAlwaysLoad(bool enabled) {
  return writeBool(kRemoteImagesAlwaysLoadKey, enabled);
}

base::Status Settings::AllowImagesFrom(std::string_view account_id, std::string_view sender) {
  std::string_view account = base::TrimUnicodeSpace(account_id);
  std::string from = normalizeSender(sender);
  if (account.empty() || from.empty()) return base::Ok();
  return imagePermissions_.Allow(ctx(), account, from);
}

base::Result<bool> Settings::IsImageSenderAllowed(std::string_view account_id,
                                                  std::string_view sender) {
  std::string_view account = base::TrimUnicodeSpace(account_id);
  std::string from = normalizeSender(sender);
  if (account.empty() || from.empty()) return false;
  return imagePermissions_.Allowed(ctx(), account, from);
}

// Takes no account: the removal is by sender alone, unlike AllowImagesFrom, which records a pair
// of account and sender.
base::Status Settings::RemoveAllowedImageSender(std::string_view sender) {
  std::string from = normalizeSender(sender);
  if (from.empty()) return base::Ok();
  return imagePermissions_.RemoveSender(ctx(), from);
}

base::Result<std::vector<std::string>> Settings::ListAllowedImageSenders() {
  auto senders = TRY(imagePermissions_.ListSenders(ctx()));
  // The store's list is optional; an unset one becomes an empty vector.
  return senders.value_or(std::vector<std::string>{});
}

base::Status Settings::OpenExternalURL(std::string_view url) {
  auto parsed = base::ParseURL(url);
  if (!parsed) {
    return base::Errorf("varlo: invalid url %q: %w", url,
                        base::Error::New("malformed escape, control character or host"));
  }
  // A text without a scheme, such as "example.com/page", parses with an empty scheme and is
  // refused here.
  if (!contains(kExternalURLSchemes, parsed->scheme)) {
    return base::Errorf("varlo: refusing to open url with scheme %q", parsed->scheme);
  }
  // The opener gets the caller's text as given, not a form rebuilt from the parsed parts.
  auto opened = platform_.openURL(std::string(url));
  if (!opened) {
    logging::Error("open external URL", opened.error());
    return opened.error();
  }
  return base::Ok();
}

}  // namespace varlo::service
