// The "triage" method: one mailbox action on up to 100 threads, each thread
// succeeding or failing on its own, through the same actions the window
// takes (their undo windows included; agents get no undo token).
#include <time.h>

#include <algorithm>
#include <limits>
#include <set>

#include "internal/agentserver/activity.h"
#include "internal/agentserver/handlers.h"
#include "internal/agentserver/params.h"
#include "internal/base/text.h"
#include "internal/logging/logging.h"

namespace varlo::agentserver {
namespace {

using agentapi::Json;
using std::chrono::nanoseconds;

// triage() refuses a verb outside this list before it looks up any thread, so the chain of tests
// in applyTriage has a branch for each verb that reaches it.
constexpr std::string_view kVerbs[] = {"archive", "trash",  "read",    "unread",
                                       "move",    "snooze", "unsnooze"};

// The furthest an agent may snooze. Bounding the duration before it is
// added keeps every sum inside the representable times.
constexpr auto kMaxSnoozeAhead = std::chrono::hours(24 * 366 * 10);

// Folder is used only by "move" and Until only by "snooze"; with another action their values are
// read here and then ignored.
struct TriageParams {
  std::string Action;
  std::vector<std::string> IDs;
  std::string Folder;
  std::string Until;
  static constexpr std::string_view kParamKeys[] = {"action", "ids", "folder", "until"};
};
void from_json(const Json& j, TriageParams& p) {
  params::Take(j, "action", p.Action);
  params::Take(j, "ids", p.IDs);
  params::Take(j, "folder", p.Folder);
  params::Take(j, "until", p.Until);
}

base::Error Invalid(std::string_view message) {
  return agentapi::Errorf(agentapi::kCodeInvalidInput, "%s", message);
}

// The agent error of a thread's failure; anything else is logged and
// answered as "internal".
agentapi::Error asAgentError(const base::Error& err) {
  // An agent error carried by err goes to the caller unchanged. Other failures keep their details
  // in the log, and the caller gets only the general message below.
  if (const agentapi::Error* e = agentapi::AsError(err)) return *e;
  logging::Error("agent triage", err);
  return {std::string(agentapi::kCodeInternal),
          "Varlo could not do this. Details are in Varlo's log.", 0};
}

// The local calendar day `days_ahead` after now's, at 08:00:00.
base::Result<base::Time> LocalMorning(base::Time now, int days_ahead) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return Invalid("--until must be in the future.");
  // mktime carries a day past the month's end into the next month: 31 January plus 1 is set as 32
  // January and becomes 1 February.
  local.tm_mday += days_ahead;
  local.tm_hour = 8;
  local.tm_min = 0;
  local.tm_sec = 0;
  // A negative value makes mktime work out whether summer time holds on the target day. Keeping
  // today's flag would shift the result by an hour when the clocks change in between.
  local.tm_isdst = -1;
  std::time_t at = std::mktime(&local);
  return base::Time(std::chrono::seconds(at));
}

// Reads the weekday in the local time zone, as LocalMorning does, so that both count from the same
// calendar day.
int LocalWeekday(base::Time now) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::tm local{};
  localtime_r(&secs, &local);
  return local.tm_wday;  // Sunday 0
}

// Accepts a duration above zero and up to kMaxSnoozeAhead inclusive. `text` is only quoted in the
// error.
base::Result<base::Time> After(base::Time now, nanoseconds d, const std::string& text) {
  if (d <= nanoseconds(0)) return Invalid("--until must be in the future.");
  if (d > kMaxSnoozeAhead) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput,
                            "--until %q is too far ahead; snooze for at most ten years.", text);
  }
  return now + d;
}

// The outcome of one requested thread. It starts as not OK with no error; groupByAccount or
// triageAccount then sets either OK or Error, and ItemJSON turns it into the reply.
struct Item {
  std::string ID;
  bool OK = false;
  std::optional<agentapi::Error> Error;
};

// One verb on one thread; the actions' undo tokens are dropped.
base::Status applyTriage(const Backend& b, std::string_view verb, const std::string& thread_id,
                         const std::string& folder_id, const std::string& wake_at) {
  auto done = [](const base::Result<std::string>& r) -> base::Status {
    if (!r) return r.error();
    return base::Ok();
  };
  if (verb == "archive") return done(b.Triage->Archive(thread_id, ""));
  if (verb == "trash") return done(b.Triage->Trash(thread_id, ""));
  // MarkRead's result is returned directly, without passing through `done`, as there is no token
  // to drop.
  if (verb == "read") return b.Triage->MarkRead(thread_id);
  if (verb == "unread") return done(b.Triage->MarkUnread(thread_id));
  if (verb == "move") return done(b.Triage->Move({.ThreadID = thread_id, .FolderID = folder_id}));
  if (verb == "snooze") return done(b.Triage->Snooze(thread_id, wake_at));
  if (verb == "unsnooze") return done(b.Triage->Unsnooze(thread_id));
  return base::Ok();
}

Json ItemJSON(const Item& item) {
  Json j{{"id", item.ID}, {"ok", item.OK}};
  // A successful thread has no "error" key at all, rather than a null one.
  if (!item.OK && item.Error) {
    Json e;
    agentapi::to_json(e, *item.Error);
    j["error"] = std::move(e);
  }
  return j;
}

// The trimmed thread ids, each once, in their order; "invalid_input" past
// the cap.
base::Result<std::vector<std::string>> uniqueThreadIDs(const std::vector<std::string>& raw_ids) {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : raw_ids) {
    std::string_view id = base::TrimUnicodeSpace(raw);
    // Blanks and repeats are skipped before the cap is tested, so they never count towards it: " a
    // ", "a", "" and "b" give just "a" and "b", and a repeat after the last allowed id is still
    // accepted.
    if (id.empty() || seen.contains(id)) continue;
    // Counting as they come keeps a huge list from being copied whole.
    if (ids.size() == kMaxTriageThreads) {
      return agentapi::Errorf(agentapi::kCodeInvalidInput, "At most %d threads per call.",
                              kMaxTriageThreads);
    }
    seen.emplace(id);
    ids.emplace_back(id);
  }
  return ids;
}

// One account's threads of a call: their places among the items.
using AccountGroup = std::pair<model::Account, std::vector<size_t>>;

// An item for every id, and the accounts in the order their first thread
// came; an unknown thread, or one whose account agents may not act on,
// fails its item.
std::vector<AccountGroup> groupByAccount(const Backend& b, const std::vector<std::string>& ids,
                                         std::vector<Item>& items) {
  std::vector<AccountGroup> accounts;
  items.reserve(ids.size());
  for (const std::string& id : ids) {
    // Items are added in the order of `ids`, failed ones included, so the reply lists the threads
    // as they were asked for, whatever account they belong to.
    Item& item = items.emplace_back(Item{.ID = id});
    auto detail = b.Threads->Get(id);
    if (!detail) {
      item.Error = asAgentError(notFoundAs(detail.error(), "Varlo has no thread %s.", id));
      continue;
    }
    auto account = b.accountByIDWithAccess(detail->Thread.AccountID, kLevelAct);
    if (!account) {
      item.Error = asAgentError(account.error());
      continue;
    }
    // A linear search over a vector keeps the accounts in order of first appearance, which is also
    // the order in which triage() works through them.
    auto group = std::find_if(accounts.begin(), accounts.end(),
                              [&](const auto& g) { return g.first.ID == account->ID; });
    if (group == accounts.end()) {
      accounts.emplace_back(std::move(*account), std::vector<size_t>{});
      // Adding an element may move the vector's storage, so the iterator is taken afresh.
      group = accounts.end() - 1;
    }
    // The new item is the last one, so its index is the size less one. triageAccount uses these
    // indexes to write each result back to its place.
    group->second.push_back(items.size() - 1);
  }
  return accounts;
}

// The verb on one account's threads, within its triage slots; one activity
// row and one change event when any thread succeeded.
void triageAccount(const base::Context& ctx, const Backend& b, const Call& call,
                   const TriageParams& p, const std::string& wake_at, const AccountGroup& group,
                   std::vector<Item>& items) {
  const auto& [account, members] = group;
  // The error is converted once and then copied to each member, so an internal failure is logged
  // once for the account and not once per thread.
  auto failAll = [&](const base::Error& err) {
    agentapi::Error e = asAgentError(err);
    for (size_t i : members) items[i].Error = e;
  };
  model::Folder folder;
  // The folder is resolved separately for each account, so a name that fails in one leaves the
  // other accounts' threads unaffected. This comes before the limiter, so a failed lookup takes no
  // slots.
  if (p.Action == "move") {
    auto found = resolveFolder(b, p.Folder, account);
    if (!found) return failAll(found.error());
    folder = std::move(*found);
  }
  // Slots for the whole group are asked for in one call. If that fails, none of its threads is
  // touched and they all carry the same error.
  auto release = b.Limiter->Acquire(ctx, account.ID, kClassTriage, int(members.size()));
  if (!release) return failAll(release.error());
  SlotGuard slot(std::move(*release));
  int succeeded = 0;
  // Holds the latest thread that succeeded; it is used only when exactly one did.
  std::string only;
  for (size_t i : members) {
    base::Status st = applyTriage(b, p.Action, items[i].ID, folder.ID, wake_at);
    if (st) {
      items[i].OK = true;
      ++succeeded;
      only = items[i].ID;
    } else {
      items[i].Error = asAgentError(st.error());
    }
  }
  // The slots are given back before the recording and the notification, so they are held only
  // while the actions run.
  slot.reset();
  if (succeeded == 0) return;
  // With two of three threads done, the row is "partial" and names no thread; with one of one, it
  // is "ok" and names that thread.
  b.record(call.Agent, account.ID, p.Action,
           triageSummary(p.Action, succeeded, folder.Name, wake_at),
           succeeded == 1 ? only : std::string(), "",
           succeeded < int(members.size()) ? "partial" : "ok");
  if (b.Notify) b.Notify->NotifyChanged(account.ID);
}

// Everything that can fail the call as a whole is checked before the first thread is touched. From
// then on failures belong to single items, so the call returns a result even when every thread
// failed.
base::Result<Json> triage(const base::Context& ctx, const Backend& b, const Call& call) {
  TriageParams p;
  TRY(decodeParams(call.Params, p));
  if (std::find(std::begin(kVerbs), std::end(kVerbs), p.Action) == std::end(kVerbs)) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput, "Unknown triage action %q.", p.Action);
  }
  std::vector<std::string> ids = TRY(uniqueThreadIDs(p.IDs));
  if (ids.empty()) return Invalid("Give at least one thread ID.");
  if (p.Action == "move" && base::TrimUnicodeSpace(p.Folder).empty()) {
    return Invalid("Moving needs --to <folder>.");
  }
  std::string wake_at;
  // Computed once, so that all threads of the call wake at the same moment. It stays empty for
  // other actions, which also keeps "wake_at" out of their reply.
  if (p.Action == "snooze") wake_at = base::FormatRFC3339(TRY(parseWakeAt(p.Until, b.now())));

  std::vector<Item> items;
  // groupByAccount runs to its end before the first pass of the loop, so `items` is already full
  // and no longer grows while triageAccount holds indexes into it.
  for (const AccountGroup& group : groupByAccount(b, ids, items)) {
    triageAccount(ctx, b, call, p, wake_at, group, items);
  }

  // Counted over all items, so threads that failed while being grouped are included in "failed".
  int succeeded = 0;
  Json threads = Json::array();
  for (const Item& item : items) {
    succeeded += item.OK ? 1 : 0;
    threads.push_back(ItemJSON(item));
  }
  Json out{{"action", p.Action},
           {"succeeded", succeeded},
           {"failed", int(items.size()) - succeeded},
           {"threads", std::move(threads)}};
  if (!wake_at.empty()) out["wake_at"] = wake_at;
  return out;
}

}  // namespace

// Reads an optional sign and then number-and-unit pairs, which are added up: "1h30m" is 3,600 s
// plus 1,800 s, or 5,400 s in nanoseconds. The sign applies to the whole sum.
base::Result<nanoseconds> parseDuration(std::string_view text) {
  const std::string orig(text);
  auto bad = [&] { return base::Errorf("time: invalid duration %q", orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return bad();
  struct Unit {
    std::string_view name;
    int64_t ns;
  };
  // The micro sign and the Greek letter mu look alike but are different characters, so both
  // spellings are listed.
  static constexpr Unit kUnits[] = {
      {"ns", 1},         {"us", 1'000},        {"\u00b5s", 1'000},    {"\u03bcs", 1'000},
      {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};
  // Go's bound: the magnitude fits in a signed 64-bit count of nanoseconds.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + uint64_t(s[i] - '0');
      ++i;
    }
    if (overflow) return bad();
    bool had_whole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (frac < (uint64_t(1) << 53) / 10) {  // later digits cannot matter
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    // Digits on one side of the point are enough: ".5h" and "1.h" pass, while "." and "h" alone do
    // not.
    if (!had_whole && !had_frac) return bad();
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so a sign between pairs becomes part of it: in
    // "1h-30m" the unit read is "h-", which is unknown.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(0, u);
    if (unit.empty()) return base::Errorf("time: missing unit in duration %q", orig);
    const Unit* found = nullptr;
    for (const Unit& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (found == nullptr) return base::Errorf("time: unknown unit %q in duration %q", unit, orig);
    s.remove_prefix(u);
    uint64_t unit_ns = uint64_t(found->ns);
    // Dividing the bound avoids a product that would wrap around unnoticed. For "h" the quotient
    // is 2,562,047, so 2,562,048 hours is refused.
    if (whole > kMax / unit_ns) return bad();
    uint64_t v = whole * unit_ns;
    // In "1.5h", frac is 5 and scale is 10, which adds 5 times 360,000,000,000 ns, or half an
    // hour. A remainder below one nanosecond is cut off.
    if (had_frac) v += uint64_t(double(frac) * (double(unit_ns) / scale));
    // v is tested first, so that the subtraction cannot go below zero and wrap.
    if (v > kMax || total > kMax - v) return bad();
    total += v;
  }
  // A signed 64-bit count reaches one further below zero than above it, so a total of exactly 2^63
  // is allowed only with a minus sign.
  if (!neg && total > kMax - 1) return bad();
  // The negation is done on the unsigned value because 2^63 has no positive signed form to negate.
  int64_t signed_total = neg ? int64_t(0 - total) : int64_t(total);
  return nanoseconds(signed_total);
}

// The keywords are tried first, then days, then other durations, and last a full timestamp. Case
// and surrounding space do not matter.
base::Result<base::Time> parseWakeAt(std::string_view text, base::Time now) {
  std::string s = base::ToLowerAscii(base::TrimUnicodeSpace(text));
  if (s.empty()) return Invalid("Snoozing needs --until.");
  base::Time at;
  if (s == "tomorrow") {
    at = TRY(LocalMorning(now, 1));
  } else if (s == "next-week") {
    // Days until the next Monday: Sunday (0) gives 1, Wednesday (3) gives 5 and Saturday (6) gives
    // 2. Monday gives 0, which is turned into 7 below so that it means the Monday after.
    int ahead = (8 - LocalWeekday(now)) % 7;
    at = TRY(LocalMorning(now, ahead == 0 ? 7 : ahead));
  } else if (s.ends_with('d')) {
    // parseDuration has no day unit, so the number is read as hours and multiplied by 24
    // afterwards: "1.5d" is read as 1.5 hours and becomes 36.
    auto d = parseDuration(s.substr(0, s.size() - 1) + "h");
    if (!d) return agentapi::Errorf(agentapi::kCodeInvalidInput, "--until %q is not a time.", s);
    // Bounded before the multiplication as well as before the addition.
    nanoseconds days = *d > kMaxSnoozeAhead / 24 ? kMaxSnoozeAhead + nanoseconds(1)
                       : *d < nanoseconds(0)     ? nanoseconds(-1)
                                                 : *d * 24;
    at = TRY(After(now, days, s));
  } else if (auto d = parseDuration(s)) {
    at = TRY(After(now, *d, s));
  } else if (auto t = base::ParseRFC3339(base::ToUpperAscii(s))) {
    // The text was lowered above, so it is raised again for parsing to restore the "T" and "Z" of
    // a timestamp.
    at = *t;
  } else {
    return agentapi::Errorf(
        agentapi::kCodeInvalidInput,
        "--until %q is not a time. Use RFC3339, a duration like 3h or 2d, tomorrow or next-week.",
        s);
  }
  // Applies to every form, so "30s" gets through After but is refused here. Exactly 60 seconds is
  // refused too; "61s" is accepted.
  if (at <= now + std::chrono::seconds(60)) return Invalid("--until must be in the future.");
  return at;
}

}  // namespace varlo::agentserver

namespace varlo::agentserver {

// The handler holds its own copy of the shared pointer, so the backend lives at least as long as
// the table entry.
void addTriageHandler(Handlers& table, std::shared_ptr<const Backend> b) {
  table.emplace(kMethodTriage,
                [b](const base::Context& ctx, const Call& call) { return triage(ctx, *b, call); });
}

}  // namespace varlo::agentserver
