/*
 * Builds reproducible demo mail in two stages. MakePlan sets up five accounts and splits the
 * message budget into ThreadPlan entries, which hold a key, kind, size, start and folder but no
 * text. ExpandThread takes one entry, lets the builder for its kind make Drafts, writes these as
 * raw mail and parses the bytes back into records. Beyond the plan, nothing passes from one
 * expansion to the next: times, texts, flags and ids are derived again from the thread's key, so
 * threads can be expanded in any order. An added or moved draw changes whatever follows it in the
 * same Rng stream.
 */
#include "tests/seed/plan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/model/folder.h"
#include "internal/provider/imap/parse.h"
#include "tests/seed/mime.h"

namespace varlo::seed {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// An int, so products with it are computed as int. The largest one here, 4 * 365 days, is
// 126144000 and fits easily.
constexpr int kDaySeconds = 24 * 3600;

// Fills the string from the right, four bits per digit, so exactly `digits` characters come out.
// Higher bits that do not fit are dropped, and positions past the sixteenth stay '0': Hex(0x1a2,
// 2) gives "a2" and Hex(0x1a2, 5) gives "001a2".
std::string Hex(uint64_t v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[v & 15];
    v >>= 4;
  }
  return out;
}

// Makes an id-like string of `chars` characters; it encodes nothing and can't be decoded. Even
// positions draw from `b` and odd ones from `a`, both local copies.
std::string Base64URLish(uint64_t a, uint64_t b, int chars) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (int i = 0; i < chars; ++i) {
    uint64_t& src = (i % 2) ? a : b;
    out += kAlphabet[src & 63];
    // Mixing after each character renews the low six bits for the next use of this source. Adding
    // the position makes the step differ each time.
    src = Rng::Mix(src + static_cast<uint64_t>(i));
  }
  return out;
}

// The same seed and `n` give the same id on every run. Accounts and folders use overlapping values
// of `n`, so the prefix is what keeps account 0 apart from folder 0 of account 0.
std::string LocalID(std::string_view prefix, uint64_t seed, uint64_t n) {
  return std::string(prefix) + "_" + Hex(Rng::Mix(seed * 0x100000001B3ull + n), 16);
}

// `parent` is the ProviderID of another folder in the same account, not its local ID, and stays
// empty for a top-level folder.
FolderSpec Folder(std::string provider_id, std::string name, std::string role,
                  std::string parent = "", bool hidden = false) {
  FolderSpec f;
  f.ProviderID = std::move(provider_id);
  f.Name = std::move(name);
  f.Role = std::move(role);
  f.ParentProviderID = std::move(parent);
  f.Hidden = hidden;
  return f;
}

// Plain text, as the settings screen saves it: the compose service escapes
// what it stores, so markup here would show up as text in a new message.
std::string SignatureText(const Person& me, std::string_view title) {
  // The trailing space in the first line belongs to it: mail readers recognise dash, dash, space
  // as the start of a signature.
  return "-- \n" + me.Name + "\n" + std::string(title) + "\n" + me.Email;
}

// Fills the fixed parts of each account by hand, then derives the local folder ids and the role
// shortcuts (Inbox, Sent, Custom and so on) from the folder lists in one pass at the end. The
// order of the accounts matters, because kShare and the account ids go by index.
std::vector<AccountSpec> MakeAccounts(uint64_t seed) {
  static constexpr const char* kColors[] = {"#0067b9", "#ea4335", "#34a853", "#fbbc05", "#8b5cf6"};
  // Sized once and not resized afterwards, since `base` returns pointers into this vector that are
  // used until the end of the function.
  std::vector<AccountSpec> out(5);
  auto base = [&](int i, std::string_view kind, std::string_view transport, Person me) {
    AccountSpec& a = out[static_cast<size_t>(i)];
    a.Account.ID = LocalID("a", seed, static_cast<uint64_t>(i));
    a.Account.Kind = std::string(kind);
    a.Account.Transport = std::string(transport);
    // Copies the address before `me` is moved into the account below.
    a.Account.Email = me.Email;
    a.Account.DisplayName = "";
    a.Account.Color = kColors[i];
    a.Account.KeychainRef = a.Account.ID;
    a.Account.Status = "ok";
    a.Me = std::move(me);
    return &a;
  };

  // Nothing listens on port 1 of the loopback interface, so a sync or send
  // outside demonstration mode fails at once instead of reaching a stranger.
  AccountSpec* imap = base(0, model::kKindIMAP, model::kTransportIMAP,
                           {"Alex Morgan", "alex@morgan-family.example"});
  imap->IMAP = model::IMAPSettings{{"127.0.0.1", 1, "tls", "alex@morgan-family.example"},
                                   {"127.0.0.1", 1, "starttls", "alex@morgan-family.example"}};
  imap->Folders = {Folder("INBOX", "Inbox", "inbox"),
                   Folder("Sent", "Sent", "sent"),
                   Folder("Drafts", "Drafts", "drafts"),
                   Folder("Archive", "Archive", "archive"),
                   Folder("Trash", "Trash", "trash"),
                   Folder("Junk", "Junk", "spam"),
                   Folder("Projects", "Projects", "custom"),
                   Folder("Projects/Alpha", "Alpha", "custom", "Projects"),
                   Folder("Projects/Beta", "Beta", "custom", "Projects"),
                   Folder("Receipts", "Receipts", "custom", "", true),
                   Folder("Snoozed", "Snoozed", "custom")};
  imap->Signature = SignatureText(imap->Me, "Morgan Family Bakery");

  AccountSpec* gimap = base(1, model::kKindGmail, model::kTransportIMAP,
                            {"Alex Morgan", "alex.morgan.seed@gmail.example"});
  // Gmail has no archive folder of its own, so the entry with the archive role exists only to fill
  // a.Archive. ExpandThread removes that id from a message's folders again.
  gimap->Folders = {Folder("INBOX", "Inbox", "inbox"),
                    Folder("[Gmail]/Sent Mail", "Sent Mail", "sent"),
                    Folder("[Gmail]/Drafts", "Drafts", "drafts"),
                    Folder("[Gmail]/Trash", "Trash", "trash"),
                    Folder("[Gmail]/Spam", "Spam", "spam"),
                    Folder("__varlo_archive__", "Archive", "archive"),
                    Folder("Travel", "Travel", "custom"),
                    Folder("Family", "Family", "custom"),
                    Folder("Family/School", "School", "custom", "Family"),
                    Folder("Newsletters", "Newsletters", "custom", "", true),
                    Folder("Snoozed", "Snoozed", "custom")};
  gimap->Signature = "";

  AccountSpec* gapi = base(2, model::kKindGmail, model::kTransportAPI,
                           {"Alex Morgan", "amorgan@lumen-studio.example"});
  // The parent of "Clients/Acme" is given by label id, while its display name still carries the
  // whole path.
  gapi->Folders = {Folder("INBOX", "Inbox", "inbox"),
                   Folder("SENT", "Sent", "sent"),
                   Folder("DRAFT", "Drafts", "drafts"),
                   Folder("TRASH", "Trash", "trash"),
                   Folder("SPAM", "Spam", "spam"),
                   Folder("__varlo_archive__", "Archive", "archive"),
                   Folder("Label_1", "Clients", "custom"),
                   Folder("Label_2", "Clients/Acme", "custom", "Label_1"),
                   Folder("Label_3", "Receipts", "custom", "", true),
                   Folder("Label_4", "Snoozed", "custom")};
  gapi->Signature = SignatureText(gapi->Me, "Creative Director, Lumen Studio");

  AccountSpec* graph = base(3, model::kKindOutlook, model::kTransportAPI,
                            {"Alex Morgan", "alex.morgan@contoso-mail.example"});
  // Derives a folder id from the seed and a short key, so ids differ between folders and between
  // seeds. The key is used only here and is not the display name: "deleted" belongs to "Deleted
  // Items".
  auto gid = [&](std::string_view name) {
    uint64_t h = Rng::Mix(seed ^ std::hash<std::string_view>{}(name));
    return "AAMkADk" + Base64URLish(h, h * 31, 38) + "AAA=";
  };
  // Kept in a variable because the Clients folder needs the same id as its parent.
  std::string g_inbox = gid("inbox");
  graph->Folders = {Folder(g_inbox, "Inbox", "inbox"),
                    Folder(gid("sent"), "Sent Items", "sent"),
                    Folder(gid("drafts"), "Drafts", "drafts"),
                    Folder(gid("archive"), "Archive", "archive"),
                    Folder(gid("deleted"), "Deleted Items", "trash"),
                    Folder(gid("junk"), "Junk Email", "spam"),
                    Folder(gid("clients"), "Clients", "custom", g_inbox),
                    Folder(gid("history"), "Conversation History", "custom", "", true),
                    Folder(gid("snoozed"), "Snoozed", "custom")};
  graph->Signature = SignatureText(graph->Me, "Contoso Ltd.");

  AccountSpec* jmap = base(4, model::kKindFastmail, model::kTransportAPI,
                           {"Alex Morgan", "alex@fastmail-seed.example"});
  jmap->Folders = {Folder("P1", "Inbox", "inbox"),
                   Folder("P2", "Sent", "sent"),
                   Folder("P3", "Drafts", "drafts"),
                   Folder("P4", "Archive", "archive"),
                   Folder("P5", "Trash", "trash"),
                   Folder("P6", "Spam", "spam"),
                   Folder("P7", "Family", "custom"),
                   Folder("P8", "Kids", "custom", "P7"),
                   Folder("P9", "Newsletters", "custom", "", true),
                   Folder("PA", "Snoozed", "custom")};
  jmap->Signature = "";

  for (size_t i = 0; i < out.size(); ++i) {
    AccountSpec& a = out[i];
    for (size_t k = 0; k < a.Folders.size(); ++k) {
      FolderSpec& f = a.Folders[k];
      // Each account has a block of 100 numbers: folder 3 of account 2 gets 203. An account with
      // more than 100 folders would run into the next block and repeat its ids.
      f.ID = LocalID("f", seed, i * 100 + k);
      if (f.Role == model::kRoleInbox) a.Inbox = f.ProviderID;
      if (f.Role == model::kRoleSent) a.Sent = f.ProviderID;
      if (f.Role == model::kRoleDrafts) a.Drafts = f.ProviderID;
      if (f.Role == model::kRoleArchive) a.Archive = f.ProviderID;
      if (f.Role == model::kRoleTrash) a.Trash = f.ProviderID;
      if (f.Role == model::kRoleSpam) a.Spam = f.ProviderID;
      // Snoozed has the custom role too, so it is told apart by name. Leaving it out of Custom
      // keeps MakePlan from filing ordinary threads there without a wake time.
      if (f.Role == model::kRoleCustom && f.Name == "Snoozed") {
        a.Snoozed = f.ProviderID;
      } else if (f.Role == model::kRoleCustom) {
        // Hidden custom folders are included. The first entry matters, as the guaranteed slot for
        // a user folder uses Custom[0], for example "Projects" in the first account.
        a.Custom.push_back(f.ProviderID);
      }
    }
  }
  return out;
}

// Share of the messages per account, in percent.
constexpr int kShare[] = {26, 16, 22, 20, 16};

// Share of the threads per kind, in percent (the order of ThreadKind).
constexpr int kKindShare[] = {20, 12, 20, 25, 5, 6, 8, 3, 1};

// Walks down the shares and subtracts each one that is passed. With r = 35, the first share leaves
// 15, the second leaves 3, and 3 is below the third share of 20, so the result is a newsletter.
// The shares add up to 100; the return after the loop would matter only if they added up to less.
ThreadKind DrawKind(Rng& rng) {
  int r = static_cast<int>(rng.Below(100));
  for (int k = 0; k < static_cast<int>(ThreadKind::kCount); ++k) {
    if (r < kKindShare[k]) return static_cast<ThreadKind>(k);
    r -= kKindShare[k];
  }
  return ThreadKind::kNotification;
}

// Squaring or cubing the draw pushes sizes toward the small end: for a conversation, u = 0.5 gives
// 2 + 3 = 5 messages. The kinds in the default branch must stay at 1, since their builders write a
// single message, and a forward must not exceed 2 for the same reason.
int DrawSize(Rng& rng, ThreadKind kind) {
  // Drawn before the switch, so each kind uses up one number of the stream, even those with a
  // fixed size.
  double u = rng.Unit();
  switch (kind) {
    case ThreadKind::kConversation:
      return 2 + static_cast<int>(28 * u * u * u);  // 2-30, mostly short
    case ThreadKind::kHTMLConversation:
      return 2 + static_cast<int>(13 * u * u);
    case ThreadKind::kLocalized:
    case ThreadKind::kPhotos:
      return 1 + static_cast<int>(3 * u * u);
    case ThreadKind::kForward:
      return 1 + static_cast<int>(2 * u);
    default:
      return 1;
  }
}

// The first threads of every account: kind, folder (0 inbox, 1 spam, 2
// trash, 3 archive, 4 the first user folder) and age range in seconds.
struct Slot {
  ThreadKind kind;
  // An index into the `slots` array in MakePlan; the two must keep the same order.
  int folder;
  int64_t min_age, max_age;
};
// Thread number i of an account takes entry i, so when the budget runs out early it is the later
// entries that are missing. The HTML conversation is listed for the inbox, but MakePlan then
// snoozes it.
constexpr Slot kSlots[] = {
    {ThreadKind::kConversation, 0, 3600, 2 * kDaySeconds},
    {ThreadKind::kHTMLConversation, 0, 3600, 2 * kDaySeconds},
    {ThreadKind::kNewsletter, 0, 3600, 2 * kDaySeconds},
    {ThreadKind::kNotification, 0, 3600, 2 * kDaySeconds},
    {ThreadKind::kInvitation, 0, 3600, 2 * kDaySeconds},
    {ThreadKind::kPhotos, 0, 3600, 2 * kDaySeconds},
    {ThreadKind::kLocalized, 0, 3600, 2 * kDaySeconds},
    {ThreadKind::kForward, 0, 3600, 2 * kDaySeconds},
    {ThreadKind::kHostile, 0, 3600, 2 * kDaySeconds},
    {ThreadKind::kNotification, 1, kDaySeconds, 14 * kDaySeconds},
    {ThreadKind::kConversation, 2, 30 * kDaySeconds, 400 * kDaySeconds},
    {ThreadKind::kNewsletter, 4, kDaySeconds, 5 * kDaySeconds},
    {ThreadKind::kConversation, 3, 30 * kDaySeconds, 400 * kDaySeconds},
};

// The kinds a random draw may put in the spam folder. For the others MakePlan picks a custom
// folder or the trash instead, so personal mail does not land in spam by chance.
bool MaySpam(ThreadKind kind) {
  return kind == ThreadKind::kNewsletter || kind == ThreadKind::kNotification ||
         kind == ThreadKind::kHostile;
}

// When each message of the thread was sent: increasing, never after now.
std::vector<base::Time> MessageTimes(const ThreadPlan& t, base::Time now) {
  // Uses a stream of its own, made from the key. MakePlan and ExpandThread both call this function
  // and must get the same times, whatever else they have drawn before.
  Rng rng = Rng(t.Key).Derive(1);
  std::vector<int64_t> offsets{0};
  for (int k = 1; k < t.Size; ++k) {
    // Six gaps in ten are quick replies of four minutes to three hours; the rest take between one
    // hour and three days.
    int64_t gap =
        rng.Percent(60) ? rng.Between(4 * 60, 3 * 3600) : rng.Between(3600, 3 * kDaySeconds);
    offsets.push_back(offsets.back() + gap);
  }
  int64_t room = std::chrono::duration_cast<seconds>(now - t.Start).count();
  // When the replies would run past now, all offsets shrink in proportion. Offsets 0, 7200 and
  // 14400 with 3600 seconds of room become 0, 1800 and 3600. The second test avoids a division by
  // zero for a single message.
  if (offsets.back() > room && offsets.back() > 0) {
    // The last offset is both the divisor and the last element to be overwritten, so the earlier
    // ones are all scaled by its old value.
    for (auto& o : offsets) o = o * room / offsets.back();
  }
  std::vector<base::Time> out;
  for (int64_t o : offsets) out.push_back(t.Start + seconds(o));
  return out;
}

}  // namespace

// The names stand in the order of ThreadKind, so a new kind needs its name at the same position.
// `kind` must be a real kind, not kCount, as the index isn't checked.
const char* KindName(ThreadKind kind) {
  static constexpr const char* kNames[] = {"conversation", "html_conversation", "newsletter",
                                           "notification", "invitation",        "photos",
                                           "localized",    "forward",           "hostile"};
  return kNames[static_cast<int>(kind)];
}

// Returns a pointer into Folders, valid only while that vector is left unchanged, or null when no
// folder has this id.
const FolderSpec* AccountSpec::FolderByProviderID(std::string_view provider_id) const {
  for (const FolderSpec& f : Folders) {
    if (f.ProviderID == provider_id) return &f;
  }
  return nullptr;
}

// Plans account by account until the message budget is used up. Threads of an account follow each
// other in the result, and their sizes add up to the account's budget exactly.
Plan MakePlan(const Options& opts) {
  Plan plan;
  plan.Opts = opts;
  plan.Accounts = MakeAccounts(opts.Seed);
  Rng root(opts.Seed);
  int64_t left = opts.Messages;
  // Hostile mail takes the kinds in turn, so a small profile holds each.
  int hostile = 0;
  for (int ai = 0; ai < static_cast<int>(plan.Accounts.size()); ++ai) {
    const AccountSpec& a = plan.Accounts[static_cast<size_t>(ai)];
    // The last account takes what is left, so rounding loses no message. For 1003 messages the
    // first four get 260, 160, 220 and 200, and the last gets 163 rather than 160.
    int64_t budget = ai + 1 == static_cast<int>(plan.Accounts.size())
                         ? left
                         : std::min(left, opts.Messages * kShare[ai] / 100);
    left -= budget;
    // Each account draws from its own derived stream, so a further draw in one account does not
    // shift the random choices of the next.
    Rng rng = root.Derive(static_cast<uint64_t>(ai) + 1);
    // Numbers the messages within the account, while `index` numbers its threads. Ids are built
    // from the ordinal, so it must not repeat inside an account.
    int64_t ordinal = 0;
    int index = 0;
    while (budget > 0) {
      ThreadPlan t;
      t.Account = ai;
      t.Index = index;
      t.FirstOrdinal = ordinal;
      // The seed of everything drawn later for this thread. MessageTimes reads it, so it has to be
      // set before the start and the folder are worked out.
      t.Key = rng.Next();
      // Every account starts with one recent thread of each kind in its
      // inbox and a few in the other folders, so even a small profile shows
      // every kind and every folder role.
      int slot = index < static_cast<int>(std::size(kSlots)) ? index : -1;
      bool guaranteed = slot >= 0;
      t.Kind = guaranteed ? kSlots[slot].kind : DrawKind(rng);
      // Guaranteed threads are capped at four messages so that one long conversation does not use
      // up a small account's budget before the other slots have had their turn.
      t.Size = guaranteed ? std::min(DrawSize(rng, t.Kind), 4) : DrawSize(rng, t.Kind);
      // Cuts the thread to what is left, so the budget ends at exactly 0: a thread of 7 with 3
      // messages left becomes a thread of 3.
      t.Size = static_cast<int>(std::min<int64_t>(t.Size, budget));
      int64_t age;
      double u = rng.Unit();
      if (guaranteed) {
        age = rng.Between(kSlots[slot].min_age, kSlots[slot].max_age);
      } else if (u < 0.10) {
        age = rng.Between(600, kDaySeconds);  // today
      } else if (u < 0.28) {
        age = rng.Between(kDaySeconds, 14 * kDaySeconds);
      } else if (u < 0.50) {
        age = rng.Between(14 * kDaySeconds, 120 * kDaySeconds);
      } else {
        age = rng.Between(120 * kDaySeconds, 4 * 365 * kDaySeconds);
      }
      // A conversation needs room for its replies before now.
      age = std::max<int64_t>(age, static_cast<int64_t>(t.Size) * 300);
      t.Start = opts.Now - seconds(age);
      // Needs Key, Size and Start to be set already. Recency goes by the last message, so a thread
      // begun 16 days ago with a reply from 13 days ago still counts as recent.
      base::Time last = MessageTimes(t, opts.Now).back();
      bool recent = opts.Now - last < hours(24 * 14);

      int r = static_cast<int>(rng.Below(100));
      if (guaranteed) {
        // The order follows Slot::folder: 0 inbox, 1 spam, 2 trash, 3 archive, 4 first user
        // folder. Every account must therefore have at least one custom folder besides Snoozed.
        const std::string* slots[] = {&a.Inbox, &a.Spam, &a.Trash, &a.Archive, &a.Custom[0]};
        t.Folder = *slots[kSlots[slot].folder];
      } else if (t.Kind == ThreadKind::kHostile) {
        t.Folder = r < 75 ? a.Inbox : a.Spam;
      } else if (recent) {
        // Recent mail goes 85 percent to the inbox and 10 percent to a custom folder. The last 5
        // percent is spam if the kind allows it and otherwise joins the custom folders.
        if (r < 85) {
          t.Folder = a.Inbox;
        } else if (r < 95 || !MaySpam(t.Kind)) {
          t.Folder = a.Custom[rng.Below(a.Custom.size())];
        } else {
          t.Folder = a.Spam;
        }
      } else {
        // Older mail is mostly filed away: 12 percent inbox, 60 archive, 18 custom, 7 trash and 3
        // spam, with the last share going to the trash for kinds that may not be spam.
        if (r < 12) {
          t.Folder = a.Inbox;
        } else if (r < 72) {
          t.Folder = a.Archive;
        } else if (r < 90) {
          t.Folder = a.Custom[rng.Below(a.Custom.size())];
        } else if (r < 97 || !MaySpam(t.Kind)) {
          t.Folder = a.Trash;
        } else {
          t.Folder = a.Spam;
        }
      }
      // Only inbox threads can be snoozed. The guaranteed HTML conversation always is, so an
      // account whose budget reaches that slot has a snoozed thread; other recent threads are
      // snoozed 5 times in 100.
      bool snooze = t.Folder == a.Inbox && t.Kind != ThreadKind::kHostile &&
                    ((guaranteed && t.Kind == ThreadKind::kHTMLConversation) ||
                     (!guaranteed && recent && rng.Percent(5)));
      if (snooze) {
        // The thread moves to the Snoozed folder and gets a wake time between two hours and ten
        // days after now. Folder and WakeAt must be set together.
        t.Folder = a.Snoozed;
        t.WakeAt = base::FormatRFC3339(opts.Now + seconds(rng.Between(2 * 3600, 10 * kDaySeconds)));
      }
      if (t.Kind == ThreadKind::kHostile) t.Variant = hostile++;
      plan.Threads.push_back(t);
      budget -= t.Size;
      ordinal += t.Size;
      ++index;
    }
  }
  return plan;
}

// Imitates the id shape of each provider. The ordinal makes messages of one account differ;
// `folder` goes into the id only for plain IMAP, where moving a message would change its id.
std::string MessageProviderID(const AccountSpec& a, const std::string& folder, int64_t ordinal,
                              uint64_t key) {
  const std::string& kind = a.Account.Kind;
  uint64_t h = Rng::Mix(key + static_cast<uint64_t>(ordinal) * 0x9E3779B97F4A7C15ull);
  if (kind == model::kKindIMAP) {
    // The number after the folder starts at 1, so ordinal 0 becomes 1. Gaps within a folder are
    // normal, because ordinals count through the whole account.
    return "1700000001/" + folder + "/" + std::to_string(ordinal + 1);
  }
  if (kind == model::kKindGmail && a.Account.UsesGmailIMAP()) {
    // Rises steadily with the ordinal, so later messages have larger ids: ordinal 2 lies 15838
    // above ordinal 0. Neither the key nor the folder takes part.
    return std::to_string(1790000000000000000ull + static_cast<uint64_t>(ordinal) * 7919ull);
  }
  // The remainder limits the hash so that the sum fits into the fourteen digits and Hex cuts
  // nothing off. With the prefix, the id is 16 characters long.
  if (kind == model::kKindGmail) return "18" + Hex(0x0c00000000000ull + h % 0x3ffffffffffffull, 14);
  if (kind == model::kKindOutlook) return "AAMkADk" + Base64URLish(h, ~h, 110) + "AAA=";
  // The hash fills only the last 16 of the 24 digits; the first eight are zeros.
  return "M" + Hex(h, 24);
}

// All messages of a thread must be passed the same two id arguments, those of the thread's first
// message, or the thread falls apart. Plain IMAP uses the root Message-ID itself, both Gmail
// transports use the first message's provider id, and the others hash the root Message-ID.
std::string ThreadProviderID(const AccountSpec& a, const std::string& first_message_provider_id,
                             const std::string& root_rfc_id) {
  const std::string& kind = a.Account.Kind;
  if (kind == model::kKindIMAP) return root_rfc_id;
  if (kind == model::kKindGmail) return first_message_provider_id;
  uint64_t h = Rng::Mix(std::hash<std::string>{}(root_rfc_id));
  if (kind == model::kKindOutlook) return "AAQkADk" + Base64URLish(h, ~h, 40) + "=";
  return "T" + Hex(h, 16);
}

// With the Gmail API a draft has an id of its own kind, separate from that of its message.
// Elsewhere a draft is simply a message in the Drafts folder. For Gmail over IMAP the ordinal
// alone decides the id, so it must not be one that a planned message already uses.
std::string DraftProviderID(const AccountSpec& a, int64_t ordinal, uint64_t key) {
  if (a.Account.Kind == model::kKindGmail && a.Account.UsesGmailAPI()) {
    return "r" +
           std::to_string(Rng::Mix(key + static_cast<uint64_t>(ordinal)) % 10000000000000000000ull);
  }
  return MessageProviderID(a, a.Drafts, ordinal, key);
}

// ---- expanding a thread ----

namespace {

// File bytes as generated. A picture shown inside the HTML has a ContentID and no name, any other
// file a name and no ContentID; ExpandThread relies on this to find the parsed part again.
struct Attachment {
  std::string Filename;
  std::string ContentID;
  std::string Bytes;
};

// One message as written, before it is read back.
struct Draft {
  Person From;
  std::vector<Person> To, Cc;
  std::string Subject;
  std::string Charset = "UTF-8";
  Part Root;
  // Must hold each file that is also put into Root with FilePart, since ExpandThread takes the
  // bytes from here.
  std::vector<Attachment> Files;
  std::vector<std::pair<std::string, std::string>> Extra;  // extra header fields
  bool FromMe = false;
  // Without the quoted history, so a plain-text reply quotes one level only. OwnHTML, by contrast,
  // collects earlier quotes.
  std::string OwnText;  // what the sender wrote, for the next reply's quote
  std::string OwnHTML;
};

// Everything before the first space, or the whole name if there is none.
std::string FirstName(const Person& p) {
  size_t sp = p.Name.find(' ');
  return sp == std::string::npos ? p.Name : p.Name.substr(0, sp);
}

// Falls back to a fixed domain when the address has no @, so Message-IDs built from it still have
// a right-hand side.
std::string Domain(const std::string& email) {
  size_t at = email.find('@');
  return at == std::string::npos ? "seed.example" : email.substr(at + 1);
}

// Escapes the double quote as well, so the result also fits inside a double-quoted attribute.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes first and adds its own tags afterwards; the other way round the tags would be escaped
// too. A single newline becomes a line break, and two in a row close the paragraph and add an
// empty one.
std::string TextToHTML(std::string_view text) {
  std::string out = "<div>";
  std::string esc = EscapeHTML(text);
  for (size_t i = 0; i < esc.size(); ++i) {
    if (esc[i] == '\n') {
      out += (i + 1 < esc.size() && esc[i + 1] == '\n') ? "</div><div><br></div><div>" : "<br>";
      // Skips the second newline of a pair, which has just been handled. Of three newlines, the
      // third then counts as a single one.
      if (i + 1 < esc.size() && esc[i + 1] == '\n') ++i;
    } else {
      out += esc[i];
    }
  }
  return out + "</div>";
}

// "> " before every line, at most `max_lines` lines.
std::string Quote(std::string_view text, size_t max_lines) {
  std::string out;
  size_t lines = 0;
  size_t start = 0;
  while (start < text.size() && lines < max_lines) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // An empty line or one already quoted gets no space after the mark, so a second level reads
    // ">> text" and no line ends in a stray blank.
    out += line.empty() || line[0] == '>' ? ">" : "> ";
    out += line;
    out += '\n';
    ++lines;
    // Steps over the newline. A newline at the very end of the text therefore adds no empty quoted
    // line.
    start = end + 1;
  }
  return out;
}

std::string HumanDate(base::Time t) {
  std::string s = base::FormatRFC5322Date(t);  // "Mon, 2 Jan 2006 15:04:05 +0000"
  // Cuts the seconds and the zone, nine characters such as ":05 +0000", leaving "Mon, 2 Jan 2006
  // 15:04 UTC". This is right only as long as the formatter prints a plain Time in UTC.
  return s.substr(0, s.size() - 9) + " UTC";
}

// An explicit `encoding` wins. Otherwise pure ASCII, including an empty text, travels as 7bit and
// anything else as quoted-printable. The body stays UTF-8 here; WriteMessage converts it to
// `charset`.
Part TextPart(std::string text, std::string charset = "UTF-8", std::string encoding = "") {
  Part p;
  p.Type = "text/plain";
  p.Charset = std::move(charset);
  // Has to look at the text before it is moved into the body below.
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  p.Encoding = !encoding.empty() ? std::move(encoding) : ascii ? "7bit" : "quoted-printable";
  p.Body = std::move(text);
  return p;
}

Part HTMLPart(std::string html) {
  Part p;
  p.Type = "text/html";
  p.Charset = "UTF-8";
  p.Encoding = "quoted-printable";
  p.Body = std::move(html);
  return p;
}

// A container has no charset, encoding or body of its own; only its children carry content.
Part Multi(std::string type, std::vector<Part> children) {
  Part p;
  p.Type = std::move(type);
  p.Children = std::move(children);
  return p;
}

// Copies name, ContentID and bytes, so the caller can still put the same Attachment into
// Draft::Files.
Part FilePart(const std::string& type, const Attachment& a, bool inline_part) {
  Part p;
  p.Type = type;
  p.Encoding = "base64";
  p.Body = a.Bytes;
  p.Filename = a.Filename;
  p.ContentID = a.ContentID;
  p.Disposition = inline_part ? "inline" : "attachment";
  return p;
}

// Draws until it has `n` people with different addresses, so RandomPerson must be able to supply
// that many or the loop does not end. Callers here ask for at most four.
std::vector<Person> Others(Rng& rng, int n) {
  std::vector<Person> out;
  while (static_cast<int>(out.size()) < n) {
    Person p = RandomPerson(rng);
    bool dup =
        std::any_of(out.begin(), out.end(), [&](const Person& q) { return q.Email == p.Email; });
    if (!dup) out.push_back(std::move(p));
  }
  return out;
}

// Compares addresses, not names, and keeps the order of the rest.
std::vector<Person> Without(const std::vector<Person>& people, const Person& who) {
  std::vector<Person> out;
  for (const Person& p : people) {
    if (p.Email != who.Email) out.push_back(p);
  }
  return out;
}

// Callers pass the original subject each time, so the third reply still has a single "Re: ".
std::string Re(const std::string& subject, int k) { return k == 0 ? subject : "Re: " + subject; }

// Message k of a two-person exchange that `other` starts and `me` answers.
Draft Turn(int k, const Person& me, const Person& other, const std::string& subject) {
  Draft d;
  // Even messages come from the other person and odd ones from me, so a thread of three ends with
  // the other person.
  d.FromMe = k % 2 == 1;
  d.From = d.FromMe ? me : other;
  d.To = {d.FromMe ? other : me};
  d.Subject = Re(subject, k);
  return d;
}

// Plain and HTML conversations.
std::vector<Draft> Conversation(Rng& rng, const AccountSpec& a, const ThreadPlan& t,
                                const std::vector<base::Time>& times, bool html) {
  std::vector<Person> others = Others(rng, static_cast<int>(rng.Between(1, 4)));
  std::vector<Person> everyone = others;
  // My own entry goes last on purpose: the Cc rule below takes the last person of the list.
  everyone.push_back(a.Me);
  std::string subject = WorkSubject(rng);
  bool outlook = a.Account.Kind == model::kKindOutlook;
  std::vector<Draft> out;
  Person prev;
  for (int k = 0; k < t.Size; ++k) {
    Draft d;
    if (k == 0) {
      d.From = rng.Percent(30) ? a.Me : others[0];
    } else if (prev.Email != a.Me.Email && rng.Percent(60)) {
      d.From = a.Me;
    } else {
      std::vector<Person> pool = Without(others, prev);
      // The pool is empty when there is only one other person and they wrote last; then they
      // simply write again.
      d.From = pool.empty() ? others[0] : rng.Pick(pool);
    }
    d.FromMe = d.From.Email == a.Me.Email;
    std::vector<Person> rest = Without(everyone, d.From);
    // With more than two recipients the last one moves to Cc. In a message from someone else that
    // is me; in one of mine it is the last of the others. To is left with at least two people
    // here.
    if (rest.size() > 2) {
      d.Cc.push_back(rest.back());
      rest.pop_back();
    }
    d.To = rest;
    d.Subject = Re(subject, k);
    // At least two people take part, so To has a first entry to greet. Replies greet the previous
    // writer instead.
    std::string greet_to = k == 0 ? FirstName(d.To[0]) : FirstName(prev);
    if (d.To.size() > 1 && k == 0) greet_to = "all";
    d.OwnText = Greeting(rng, greet_to) + "\n\n" +
                Paragraph(rng, static_cast<int>(rng.Between(1, 5))) + "\n\n" +
                Closing(rng, FirstName(d.From));
    std::string text = d.OwnText;
    // Points into `out`, so it must not be used after the push_back at the end of the loop, which
    // may move the elements.
    const Draft* last = out.empty() ? nullptr : &out.back();
    if (last) {
      text += "\n\nOn " + HumanDate(times[static_cast<size_t>(k - 1)]) + ", " + last->From.Name +
              " <" + last->From.Email + "> wrote:\n" + Quote(last->OwnText, 80);
    }
    if (!html) {
      d.Root = TextPart(text, "UTF-8", rng.Percent(20) ? "8bit" : "");
    } else {
      d.OwnHTML = TextToHTML(d.OwnText);
      // Takes OwnHTML before the quote is appended to it below, or this message would show the
      // quoted history twice.
      std::string body = "<html><head><meta charset=\"utf-8\"></head><body>" + d.OwnHTML;
      // The signature goes only into the body and not into OwnHTML, so later replies do not quote
      // it.
      if (d.FromMe && !a.Signature.empty()) body += "<br>" + TextToHTML(a.Signature);
      if (last) {
        std::string quoted = last->OwnHTML;
        // Outlook accounts get the reply header with a rule and From/Sent/Subject lines, all
        // others a Gmail-style quote block, so a reader's quote detection meets both forms.
        if (outlook) {
          body +=
              "<hr style=\"display:inline-block;width:98%\"><div id=\"divRplyFwdMsg\" "
              "dir=\"ltr\"><font face=\"Calibri, sans-serif\" color=\"#000000\" "
              "style=\"font-size:11pt\"><b>From:</b> " +
              EscapeHTML(last->From.Name) + " &lt;" + last->From.Email + "&gt;<br><b>Sent:</b> " +
              HumanDate(times[static_cast<size_t>(k - 1)]) + "<br><b>Subject:</b> " +
              EscapeHTML(last->Subject) + "</font><div>&nbsp;</div></div><div>" + quoted + "</div>";
        } else {
          body += "<br><div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">On " +
                  HumanDate(times[static_cast<size_t>(k - 1)]) + " " + EscapeHTML(last->From.Name) +
                  " &lt;<a href=\"mailto:" + last->From.Email + "\">" + last->From.Email +
                  "</a>&gt; wrote:<br></div><blockquote class=\"gmail_quote\" style=\"margin:0px "
                  "0px 0px 0.8ex;border-left:1px solid rgb(204,204,204);padding-left:1ex\">" +
                  quoted + "</blockquote></div>";
        }
        // The next reply quotes this one with its quote, a level deeper.
        d.OwnHTML += "<blockquote type=\"cite\">" + quoted.substr(0, 6000) + "</blockquote>";
      }
      body += "</body></html>";
      d.Root = Multi("multipart/alternative", {TextPart(text), HTMLPart(body)});
    }
    // Saved before `d` is moved into the list.
    prev = d.From;
    out.push_back(std::move(d));
  }
  return out;
}

// One message only, matching the size DrawSize gives to this kind. The unsubscribe and list
// headers use the sender's own domain.
std::vector<Draft> NewsletterThread(Rng& rng, const AccountSpec& a, const ThreadPlan& t) {
  Newsletter n = MakeNewsletter(rng, 100 + t.Index);
  Draft d;
  d.From = n.From;
  d.To = {a.Me};
  d.Subject = n.Subject;
  d.Root = Multi("multipart/alternative", {TextPart(n.Text), HTMLPart(n.HTML)});
  d.Extra = {{"List-Unsubscribe", "<https://" + Domain(n.From.Email) + "/unsubscribe>"},
             {"List-Id", "<news." + Domain(n.From.Email) + ">"}};
  return {d};
}

std::vector<Draft> NotificationThread(Rng& rng, const AccountSpec& a, const ThreadPlan& t) {
  Notification n = MakeNotification(rng, static_cast<int>(rng.Between(1000, 99999)));
  Draft d;
  d.From = n.From;
  d.To = {a.Me};
  d.Subject = n.Subject;
  if (n.WithInvoice) {
    // The name uses the thread's index plus one, so invoices in one account have different names.
    Attachment pdf{"invoice-" + std::to_string(t.Index + 1) + ".pdf", "",
                   MakePDF({n.From.Name, n.Subject, "Amount due as stated in the message.",
                            "Thank you for your business."})};
    d.Files.push_back(pdf);
    d.Root = Multi("multipart/mixed", {TextPart(n.Text), FilePart("application/pdf", pdf, false)});
  } else {
    d.Root = TextPart(n.Text);
  }
  return {d};
}

// Removes the dashes and colons to get the basic form calendars use: 2026-12-20T10:00:00Z becomes
// 20261220T100000Z.
std::string ICSTime(base::Time t) {
  std::string s = base::FormatRFC3339(t);  // 2026-12-20T10:00:00Z
  std::string out;
  for (char c : s) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

std::vector<Draft> InvitationThread(Rng& rng, const AccountSpec& a, const ThreadPlan& t,
                                    base::Time sent) {
  static constexpr const char* kSummaries[] = {
      "Quarterly planning", "Design review", "Customer call: onboarding",
      "Team retrospective", "Budget sync",   "Interview debrief",
      "Product demo",       "One-on-one",    "Launch readiness check"};
  static constexpr const char* kLocations[] = {"Room 4.12",
                                               "Video call: https://meet.example/abc-defg-hij",
                                               "Café Central, Vienna", "Main office, 2nd floor"};
  Invitation inv;
  inv.Organizer = RandomPerson(rng);
  inv.Attendees = {a.Me};
  for (const Person& p : Others(rng, static_cast<int>(rng.Between(1, 3)))) {
    inv.Attendees.push_back(p);
  }
  inv.Summary = rng.Pick(kSummaries);
  inv.Location = rng.Pick(kLocations);
  // Counts from midnight UTC of the sending day and adds at least one day, so the meeting starts
  // after the invitation was sent. Starts fall between 08:00 and 16:30 and last 30, 60 or 90
  // minutes.
  auto day = std::chrono::floor<std::chrono::days>(sent) + std::chrono::days(rng.Between(1, 21));
  base::Time start = day + hours(rng.Between(8, 16)) + minutes(rng.Percent(50) ? 0 : 30);
  base::Time end = start + minutes(30 * rng.Between(1, 3));
  inv.Start = ICSTime(start);
  inv.End = ICSTime(end);
  inv.Stamp = ICSTime(sent);
  inv.UID = Hex(t.Key, 16) + "@northwind.example";
  // The mail text below spells this rule out in words, so the two must be changed together.
  if (rng.Percent(25)) inv.RRule = "FREQ=WEEKLY;BYDAY=MO;COUNT=10";
  std::string agenda =
      std::string("Agenda:\n1. ") + rng.Pick(kSummaries) + "\n2. Open questions\n3. Next steps";
  inv.Description = agenda;
  std::string ics = InvitationICS(inv);

  Draft d;
  d.From = inv.Organizer;
  d.To = std::vector<Person>(inv.Attendees.begin(), inv.Attendees.end());
  d.Subject = "Invitation: " + inv.Summary + " @ " + HumanDate(start);
  std::string text = inv.Organizer.Name + " has invited you to " + inv.Summary +
                     ".\n\nWhen: " + HumanDate(start) + "\nWhere: " + inv.Location + "\n\n" +
                     agenda + "\n";
  if (!inv.RRule.empty()) text += "\nRepeats every Monday, 10 times.\n";
  Part cal;
  cal.Type = "text/calendar";
  cal.Charset = "UTF-8";
  cal.Encoding = "7bit";
  cal.Params = "; method=REQUEST";
  cal.Body = ics;
  // A single non-ASCII byte, such as the é in one of the locations, rules out 7bit for the
  // calendar part.
  for (unsigned char c : ics) {
    if (c >= 0x80) {
      cal.Encoding = "quoted-printable";
      break;
    }
  }
  // The same calendar data travels twice: as an alternative to the text and as an attached file.
  // Only the attachment has a name and is listed in Files.
  Attachment file{"invite.ics", "", ics};
  d.Files.push_back(file);
  d.Root = Multi("multipart/mixed",
                 {Multi("multipart/alternative", {TextPart(text), HTMLPart(TextToHTML(text)), cal}),
                  FilePart("application/ics", file, false)});
  return {d};
}

// The friend sends the pictures in message 0 and the replies are plain thanks. Message 0 nests
// text and HTML inside a related part with the inline pictures, and puts the real attachments
// beside it in a mixed part.
std::vector<Draft> PhotosThread(Rng& rng, const AccountSpec& a, const ThreadPlan& t,
                                const std::vector<base::Time>& times) {
  static constexpr const char* kEvents[] = {"the weekend",     "the hike",    "Lisbon",
                                            "the school fair", "the wedding", "the office party"};
  static constexpr const char* kNames[] = {"IMG_2041.png", "IMG_2042.png", "Fotoğraf 1.png",
                                           "写真 2.png",   "Фото 3.png",   "beach (1).png"};
  Person friend_ = RandomPerson(rng);
  std::string subject = std::string("Photos from ") + rng.Pick(kEvents);
  std::vector<Draft> out;
  for (int k = 0; k < t.Size; ++k) {
    Draft d = Turn(k, a.Me, friend_, subject);
    if (k > 0) {
      d.OwnText = Greeting(rng, FirstName(d.To[0])) + "\n\nThese are lovely, thank you!\n\n" +
                  Closing(rng, FirstName(d.From));
      // The current draft is not in `out` yet, so out.back() is still the message being answered.
      d.Root = TextPart(d.OwnText + "\n\nOn " + HumanDate(times[static_cast<size_t>(k - 1)]) +
                        ", " + out.back().From.Name + " wrote:\n" + Quote(out.back().OwnText, 40));
      out.push_back(std::move(d));
      continue;
    }
    std::string domain = Domain(friend_.Email);
    // The ContentID comes from the key and the friend's domain, and the HTML below refers to it
    // with cid:. Both must be the same string or the picture does not show. No file name is set,
    // so ContentID is what ExpandThread matches.
    Attachment inline1{"", "img1." + Hex(t.Key, 8) + "@" + domain,
                       MakePNG(64, 48, static_cast<uint32_t>(t.Key))};
    Attachment inline2{"", "img2." + Hex(t.Key, 8) + "@" + domain,
                       MakePNG(48, 48, static_cast<uint32_t>(t.Key >> 8))};
    Attachment attached{rng.Pick(kNames), "", MakePNG(96, 64, static_cast<uint32_t>(t.Key >> 16))};
    // substr(12) drops "Photos from ", which is twelve characters long, and leaves the event. A
    // different subject prefix needs a different number.
    d.OwnText = Greeting(rng, FirstName(a.Me)) + "\n\nHere are a few pictures from " +
                subject.substr(12) + ". The big one is attached.\n\n" +
                Closing(rng, FirstName(friend_));
    std::string html = "<html><body>" + TextToHTML(d.OwnText) +
                       "<p><img src=\"cid:" + inline1.ContentID +
                       "\" alt=\"first picture\" width=\"64\" height=\"48\"> "
                       "<img src=\"cid:" +
                       inline2.ContentID + "\" alt=\"second picture\"></p></body></html>";
    std::vector<Part> mixed = {
        Multi("multipart/related",
              {Multi("multipart/alternative", {TextPart(d.OwnText), HTMLPart(html)}),
               FilePart("image/png", inline1, true), FilePart("image/png", inline2, true)}),
        FilePart("image/png", attached, false)};
    d.Files = {inline1, inline2, attached};
    if (rng.Percent(40)) {
      Attachment pdf{"itinerary.pdf", "", MakePDF({"Itinerary", subject, "Day 1: arrival"})};
      mixed.push_back(FilePart("application/pdf", pdf, false));
      d.Files.push_back(pdf);
    }
    d.Root = Multi("multipart/mixed", std::move(mixed));
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Draft> LocalizedThread(Rng& rng, const AccountSpec& a, const ThreadPlan& t) {
  LocalizedMail m = RandomLocalizedMail(rng);
  Person sender = RandomPerson(rng);
  sender.Name = m.SenderName;
  // One encoding is chosen for the whole thread. ISO-2022-JP switches character sets with escape
  // sequences and stays within seven bits. UTF-8 and the other charsets named below go as base64,
  // and the remaining ones take 8bit or quoted-printable by chance.
  std::string encoding;
  if (m.Charset == "ISO-2022-JP") {
    encoding = "7bit";
  } else if (m.Charset == "UTF-8" || m.Charset == "Shift_JIS" || m.Charset == "GB2312" ||
             m.Charset == "Big5" || m.Charset == "EUC-KR" || m.Charset == "TIS-620") {
    encoding = "base64";
  } else {
    encoding = rng.Percent(50) ? "8bit" : "quoted-printable";
  }
  std::vector<Draft> out;
  for (int k = 0; k < t.Size; ++k) {
    Draft d = Turn(k, a.Me, sender, m.Subject);
    // Makes the names and subject in the headers use the same charset as the body.
    d.Charset = m.Charset;
    d.OwnText = m.Body;
    std::string text = m.Body;
    if (k > 0) text += "\n" + Quote(out.back().OwnText, 30);
    d.Root = TextPart(text, m.Charset, encoding);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Draft> ForwardThread(Rng& rng, const AccountSpec& a, const ThreadPlan& t,
                                 const std::vector<base::Time>& times) {
  Person colleague = RandomPerson(rng);
  Person original = RandomPerson(rng);
  std::string subject = WorkSubject(rng);
  std::string forwarded =
      "---------- Forwarded message ---------\nFrom: " + original.Name + " <" + original.Email +
      ">\nDate: " + HumanDate(times[0] - hours(rng.Between(2, 200))) + "\nSubject: " + subject +
      "\nTo: " + colleague.Name + " <" + colleague.Email + ">\n\n" + Paragraph(rng, 4) + "\n";
  std::vector<Draft> out;
  Draft d;
  d.From = colleague;
  d.To = {a.Me};
  d.Subject = "Fwd: " + subject;
  // The forwarded block counts as the colleague's own text, so my answer below quotes it along
  // with the note above it.
  d.OwnText = "FYI, see below. " + Paragraph(rng, 1) + "\n\n" + forwarded;
  if (rng.Percent(40)) {
    Attachment pdf{"proposal-v" + std::to_string(rng.Between(2, 9)) + ".pdf", "",
                   MakePDF({"Proposal", subject, "Draft for discussion"})};
    d.Files.push_back(pdf);
    d.Root =
        Multi("multipart/mixed", {TextPart(d.OwnText), FilePart("application/pdf", pdf, false)});
  } else {
    d.Root = TextPart(d.OwnText);
  }
  out.push_back(std::move(d));
  if (t.Size > 1) {
    Draft r;
    r.From = a.Me;
    r.FromMe = true;
    r.To = {colleague};
    r.Subject = "Re: Fwd: " + subject;
    r.OwnText = Greeting(rng, FirstName(colleague)) + "\n\nThanks for passing this on. " +
                Paragraph(rng, 1) + "\n\n" + Closing(rng, FirstName(a.Me));
    r.Root = TextPart(r.OwnText + "\n\nOn " + HumanDate(times[0]) + ", " + colleague.Name +
                      " wrote:\n" + Quote(out.back().OwnText, 60));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Draft> HostileThread(Rng& rng, const AccountSpec& a, const ThreadPlan& t) {
  const auto& mails = HostileMails();
  // The variant keeps counting up over all accounts, and the remainder wraps it around the list:
  // with 10 samples, variant 12 shows sample 2.
  const HostileMail& m = mails[static_cast<size_t>(t.Variant) % mails.size()];
  Draft d;
  d.From = {"IT Helpdesk", "helpdesk@mai1-security.example"};
  d.To = {a.Me};
  d.Subject = m.Subject;
  d.Root = Multi(
      "multipart/alternative",
      {TextPart("This is a canary message for the reader's safety checks.\n"), HTMLPart(m.HTML)});
  (void)rng;
  return {d};
}

}  // namespace

// Turns one planned thread into finished messages, oldest first. `t` must belong to `plan`, since
// the account is looked up by index and now is taken from the plan's options.
base::Result<std::vector<SeededMessage>> ExpandThread(const Plan& plan, const ThreadPlan& t) {
  const AccountSpec& a = plan.Accounts[static_cast<size_t>(t.Account)];
  // Stream 1 of the key gives the times, stream 2 the content and streams from 100 on the read
  // state, so an added draw in a builder changes neither times nor flags.
  Rng rng = Rng(t.Key).Derive(2);
  std::vector<base::Time> times = MessageTimes(t, plan.Opts.Now);
  std::vector<Draft> drafts;
  switch (t.Kind) {
    case ThreadKind::kConversation:
      drafts = Conversation(rng, a, t, times, false);
      break;
    case ThreadKind::kHTMLConversation:
      drafts = Conversation(rng, a, t, times, true);
      break;
    case ThreadKind::kNewsletter:
      drafts = NewsletterThread(rng, a, t);
      break;
    case ThreadKind::kNotification:
      drafts = NotificationThread(rng, a, t);
      break;
    case ThreadKind::kInvitation:
      drafts = InvitationThread(rng, a, t, times[0]);
      break;
    case ThreadKind::kPhotos:
      drafts = PhotosThread(rng, a, t, times);
      break;
    case ThreadKind::kLocalized:
      drafts = LocalizedThread(rng, a, t);
      break;
    case ThreadKind::kForward:
      drafts = ForwardThread(rng, a, t, times);
      break;
    default:
      drafts = HostileThread(rng, a, t);
      break;
  }

  bool gmail = a.Account.Kind == model::kKindGmail;
  const FolderSpec* folder = a.FolderByProviderID(t.Folder);
  // Depends on the thread's folder: in trash or spam my own replies stay with the rest instead of
  // going to Sent.
  bool in_bin = folder && (folder->Role == model::kRoleTrash || folder->Role == model::kRoleSpam);
  std::vector<SeededMessage> out;
  std::vector<std::string> rfc_ids;
  std::string first_provider_id;
  for (size_t k = 0; k < drafts.size(); ++k) {
    Draft& d = drafts[k];
    // The index is capped, so a builder that returned more drafts than planned would reuse the
    // last time rather than read past the end.
    base::Time sent = times[std::min(k, times.size() - 1)];
    int64_t ordinal = t.FirstOrdinal + static_cast<int64_t>(k);
    // Key, position and ordinal together make the Message-ID unique and the same on each run.
    std::string rfc_id = Hex(t.Key, 16) + "." + std::to_string(k) + "." + std::to_string(ordinal) +
                         "@" + Domain(d.From.Email);
    // My own mail lives in Sent, unless the whole conversation was binned.
    std::string where = d.FromMe && !in_bin ? a.Sent : t.Folder;
    // Leaves the message without a folder. My own replies were already sent to Sent above, so this
    // affects only the others' messages in an archived thread.
    if (gmail && where == a.Archive) where.clear();  // archived Gmail mail has no label

    std::vector<std::pair<std::string, std::string>> headers;
    static constexpr int kZones[] = {0, 60, 120, -300, -420, 330, 540, 600, -180};
    // Chosen by hashing the key, without drawing from `rng`. The zone changes only how the Date
    // header is written, not the moment: -300 minutes shows the same instant as -0500.
    int zone = kZones[Rng::Mix(t.Key + k) % std::size(kZones)];
    headers.push_back({"Date", base::FormatRFC5322Date(base::ZonedTime{sent, minutes(zone)})});
    headers.push_back({"From", TRY(FormatAddress(d.From, d.Charset))});
    headers.push_back({"To", TRY(FormatAddressList(d.To, d.Charset))});
    if (!d.Cc.empty()) headers.push_back({"Cc", TRY(FormatAddressList(d.Cc, d.Charset))});
    headers.push_back({"Subject", TRY(EncodeHeader(d.Subject, d.Charset))});
    headers.push_back({"Message-ID", "<" + rfc_id + ">"});
    if (!rfc_ids.empty()) {
      headers.push_back({"In-Reply-To", "<" + rfc_ids.back() + ">"});
      std::string refs;
      // Lists the first id and the ten latest. With 12 earlier messages that is id 0 followed by
      // ids 2 to 11; with 11 or fewer nothing is left out. The root has to stay in front, because
      // the thread id is that of the first message.
      size_t from = rfc_ids.size() > 10 ? rfc_ids.size() - 10 : 0;
      if (from > 0) refs = "<" + rfc_ids.front() + ">";
      for (size_t i = from; i < rfc_ids.size(); ++i) {
        // Folds the header, so each id stands on a line of its own and long threads do not produce
        // an overlong line.
        if (!refs.empty()) refs += "\r\n ";
        refs += "<" + rfc_ids[i] + ">";
      }
      headers.push_back({"References", refs});
    }
    for (const auto& e : d.Extra) headers.push_back(e);
    // The boundary key differs from message to message, so boundaries do too.
    std::string raw = TRY(WriteMessage(headers, d.Root, t.Key * 131 + k));

    // The name used for an empty folder does not reach the id: only Gmail messages can have no
    // folder, and Gmail ids ignore it.
    std::string provider_id =
        MessageProviderID(a, where.empty() ? "Archive" : where, ordinal, t.Key);
    SeededMessage sm;
    sm.Record = TRY(imapprovider::parseMessage(raw, provider_id));
    sm.FromMe = d.FromMe;
    // Set on the first round, before it is used below, so the first message of a Gmail thread gets
    // its own id as thread id.
    if (first_provider_id.empty()) first_provider_id = provider_id;
    sm.Record.ProviderID = provider_id;
    sm.Record.ThreadProviderID =
        ThreadProviderID(a, first_provider_id, rfc_ids.empty() ? rfc_id : rfc_ids.front());
    if (a.Account.Kind == model::kKindIMAP) {
      // The parser's own thread id (the first Message-ID of References).
      sm.Record.ThreadProviderID = rfc_ids.empty() ? rfc_id : rfc_ids.front();
    }
    if (!where.empty()) sm.Record.FolderProviderIDs = {where};

    // Each message has its own stream, so skipping the draws for my own mail has no effect on the
    // other messages.
    Rng state = Rng(t.Key).Derive(100 + k);
    auto age = plan.Opts.Now - sent;
    // Newer mail is more often unread: 55 percent within a week, 15 within 30 days and 2 after
    // that. The thread's folder then overrides this, with 70 percent for spam and 1 for trash and
    // archive.
    double unread_pct = age < hours(24 * 7) ? 55 : age < hours(24 * 30) ? 15 : 2;
    if (folder && folder->Role == model::kRoleSpam) unread_pct = 70;
    if (folder && (folder->Role == model::kRoleTrash || folder->Role == model::kRoleArchive)) {
      unread_pct = 1;
    }
    sm.Record.Unread = !d.FromMe && state.Percent(unread_pct);
    sm.Record.Flagged = !d.FromMe && state.Percent(t.Kind == ThreadKind::kInvitation ? 15 : 3);

    // Ties the parser's part ids to the generated bytes. A file with a ContentID is matched by
    // that alone, any other by its name, and the first match wins. Parts without a match get no
    // entry in Files.
    for (const provider::Attachment& part : sm.Record.Attachments) {
      for (const Attachment& f : d.Files) {
        bool same = (!f.ContentID.empty() && part.ContentID == f.ContentID) ||
                    (f.ContentID.empty() && !f.Filename.empty() && part.Filename == f.Filename);
        if (same) {
          sm.Files.push_back({part.ProviderPartID, f.Bytes});
          break;
        }
      }
    }
    // Added only now, so that during the loop the list holds just the earlier messages; otherwise
    // a message would name itself in In-Reply-To.
    rfc_ids.push_back(rfc_id);
    out.push_back(std::move(sm));
  }
  return out;
}

}  // namespace varlo::seed
