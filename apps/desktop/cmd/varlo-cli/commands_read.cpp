// The read commands: accounts, folders, list, search, thread, attachment
// save, contacts, status and outbox. Each sends one request and prints the
// answer as an aligned table, or the desktop program's result with --json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/varlo-cli/answer_fields.h"
#include "cmd/varlo-cli/cli.h"
#include "cmd/varlo-cli/commands.h"
#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/paths/filepath.h"

namespace varlo::cli {

// ---- records of the answers ----

void from_json(const Json& j, address& a) {
  // This overload has external linkage, unlike the ones below, so other source files can link to
  // it. Here it serves the address lists inside threadMessage and the rows of runContacts.
  field(j, "name", a.name);
  field(j, "email", a.email);
}

namespace {

struct accountRow {
  std::string email, name, kind, status, access;
};
void from_json(const Json& j, accountRow& r) {
  field(j, "email", r.email);
  field(j, "name", r.name);
  field(j, "kind", r.kind);
  field(j, "status", r.status);
  field(j, "access", r.access);
}

struct folderRow {
  // An empty parent_id marks a top folder and ends the climb in folderLevel.
  std::string id, name, role, parent_id;
  int64_t unread_count = 0, total_count = 0;
};
void from_json(const Json& j, folderRow& r) {
  field(j, "id", r.id);
  field(j, "name", r.name);
  field(j, "role", r.role);
  field(j, "parent_id", r.parent_id);
  field(j, "unread_count", r.unread_count);
  field(j, "total_count", r.total_count);
}

struct threadSummary {
  std::string id, account, subject, participants, snippet, last_message_at;
  int64_t message_count = 0;
  bool unread = false, has_attachments = false, has_draft = false;
};
void from_json(const Json& j, threadSummary& r) {
  field(j, "id", r.id);
  field(j, "account", r.account);
  field(j, "subject", r.subject);
  field(j, "participants", r.participants);
  field(j, "snippet", r.snippet);
  field(j, "last_message_at", r.last_message_at);
  field(j, "message_count", r.message_count);
  field(j, "unread", r.unread);
  field(j, "has_attachments", r.has_attachments);
  field(j, "has_draft", r.has_draft);
}

struct messageAttachment {
  std::string id, filename, mime_type;
  int64_t size = 0;
  // `inline` is a C++ keyword, hence the underscore; the JSON key stays "inline". runThread leaves
  // such attachments out of its text.
  bool inline_ = false;
};
void from_json(const Json& j, messageAttachment& r) {
  field(j, "id", r.id);
  field(j, "filename", r.filename);
  field(j, "mime_type", r.mime_type);
  field(j, "size", r.size);
  field(j, "inline", r.inline_);
}

struct threadMessage {
  std::string id;
  std::vector<address> from, to, cc;
  std::string date;
  bool unread = false, is_draft = false;
  std::vector<messageAttachment> attachments;
  std::string body_untrusted;
  // body_loaded tells a body that has not arrived from one that is empty: runThread prints a
  // placeholder for the first and a blank line for the second.
  bool body_loaded = false, quoted_history_trimmed = false, truncated = false;
};
void from_json(const Json& j, threadMessage& r) {
  field(j, "id", r.id);
  field(j, "from", r.from);
  field(j, "to", r.to);
  field(j, "cc", r.cc);
  field(j, "date", r.date);
  field(j, "unread", r.unread);
  field(j, "is_draft", r.is_draft);
  field(j, "attachments", r.attachments);
  field(j, "body_untrusted", r.body_untrusted);
  field(j, "body_loaded", r.body_loaded);
  field(j, "quoted_history_trimmed", r.quoted_history_trimmed);
  field(j, "truncated", r.truncated);
}

struct threadOutput {
  std::string id, account, subject;
  std::vector<threadMessage> messages;
};
void from_json(const Json& j, threadOutput& r) {
  field(j, "id", r.id);
  field(j, "account", r.account);
  field(j, "subject", r.subject);
  field(j, "messages", r.messages);
}

struct savedAttachment {
  // `path` is the file copyToFreshFile reads from, and `filename` the name it tries to give the
  // copy; the two need not match.
  std::string path, filename;
};
void from_json(const Json& j, savedAttachment& r) {
  field(j, "path", r.path);
  field(j, "filename", r.filename);
}

struct sendResult {
  std::string draft_id, account, status, last_error;
};
void from_json(const Json& j, sendResult& r) {
  field(j, "draft_id", r.draft_id);
  field(j, "account", r.account);
  field(j, "status", r.status);
  field(j, "last_error", r.last_error);
}

struct outboxEntry {
  std::string draft_id, account, subject, recipients;
  bool failed = false;
  // Only whether send_at is empty matters to the outbox table, which shows "undo window" for a set
  // one; the time itself is not printed there.
  std::string last_error, send_at;
  bool by_agent = false;
};
void from_json(const Json& j, outboxEntry& r) {
  field(j, "draft_id", r.draft_id);
  field(j, "account", r.account);
  field(j, "subject", r.subject);
  field(j, "recipients", r.recipients);
  field(j, "failed", r.failed);
  field(j, "last_error", r.last_error);
  field(j, "send_at", r.send_at);
  field(j, "by_agent", r.by_agent);
}

}  // namespace

// ---- formatting ----

std::string shortDate(std::string_view text) {
  // Text that is no RFC 3339 time comes back unchanged, so an empty or odd date is shown as
  // received and never fails the command.
  auto t = base::ParseRFC3339(text);
  if (!t) return std::string(text);
  // floor rounds down for times before 1970 as well: half a second before the epoch becomes -1,
  // where a plain cast would round it to 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
  time_t tt = static_cast<time_t>(secs);
  struct tm local {};
  // The result is in the time zone of the machine running the command. localtime_r returns null
  // when the year does not fit in its struct, and then too the original text is kept.
  if (localtime_r(&tt, &local) == nullptr) return std::string(text);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

// Folds each run of white space, line breaks included, into one blank and drops it at both ends,
// so that a subject cannot break a table row. "  a \n b " becomes "a b".
std::string oneLine(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    char32_t r = base::DecodeUtf8(text, i, &width);
    // An invalid byte decodes to U+FFFD with width 1 and is kept as it was.
    if (base::IsUnicodeSpace(r) && !(r == base::kInvalidRune && width == 1)) {
      // The blank is only noted here and written before the next visible character. Leading space
      // is dropped because `out` is still empty, trailing space because no character follows to
      // write it.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(i, width));
    }
    // Advancing by the decoded width keeps multi-byte characters whole.
    i += width;
  }
  return out;
}

// Counts characters (code points), not bytes, and the ellipsis counts as one of the n:
// clip("abcdef", 4) gives "abc" and the ellipsis. With n == 0 there is no limit, which also keeps
// n - 1 from wrapping around.
std::string clip(std::string_view text, size_t n) {
  if (n == 0 || base::RuneCount(text) <= n) return std::string(text);
  return base::TruncateRunes(text, n - 1) + "\u2026";
}

std::string addressText(const address& a) {
  // A name that only repeats the address, in any letter case, would print it twice, so the address
  // stands alone.
  if (a.name.empty() || base::EqualFold(a.name, a.email)) return a.email;
  return a.name + " <" + a.email + ">";
}

std::string joinAddresses(const std::vector<address>& list) {
  std::string out;
  for (const address& a : list) {
    if (!out.empty()) out += ", ";
    out += addressText(a);
  }
  return out;
}

std::string humanSize(int64_t bytes) {
  // Bytes and KB are whole numbers rounded down, so 1,536 gives "1 KB" and 1,048,575 gives "1023
  // KB". From 1,048,576 on there is one decimal, 1,572,864 being "1.5 MB", and no larger unit
  // follows.
  if (bytes < 1024) return base::Sprintf("%d B", bytes);
  if (bytes < 1024 * 1024) return base::Sprintf("%d KB", bytes / 1024);
  return base::Sprintf("%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Replaces control characters with U+FFFD, except line feed and tab, which the layouts use. Mail
// text could otherwise send escape sequences to the terminal: ESC followed by "[31m" prints as
// U+FFFD and a plain "[31m". A carriage return is replaced too.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    char32_t r = base::DecodeUtf8(text, i, &width);
    // The three ranges are the ASCII controls, DEL, and the controls from U+0080 to U+009F, which
    // some terminals obey like escape sequences.
    bool control = r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F);
    if (r == '\n' || r == '\t' || !control) {
      out.append(text.substr(i, width));
    } else {
      base::AppendUtf8(out, base::kInvalidRune);
    }
    i += width;
  }
  return out;
}

// The text output of all commands in this file ends here, so the filter in printable is applied in
// one place to the finished text. A new command that wrote to Stdout directly would skip it. The
// JSON output takes another way, through printJSON or printValue.
base::Status writeText(invocation& inv, std::string_view text) {
  *inv.Stdout << printable(text);
  return base::Ok();
}

// ---- options ----

base::Result<int64_t> intOption(const invocation& inv, std::string_view name) {
  // `text` is a view into `raw`, so the string needs a name of its own that outlives the loop.
  std::string raw = inv.text(name);
  std::string_view text = base::TrimUnicodeSpace(raw);
  // A blank value counts as 0, and the callers send that 0 on in the request.
  if (text.empty()) return int64_t{0};
  int64_t value = 0;
  for (char c : text) {
    // A sign, a decimal point or anything else makes it no whole number;
    // more than 18 digits could pass the 64-bit range.
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) {
      return UsageError(base::Sprintf("--%s must be a whole number", name));
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// ---- the commands ----

namespace {

// The folder's depth below the top, following parent ids through the same
// answer; a parent that is not listed still counts once, and a cycle or a
// very deep tree stops at 16.
int folderLevel(const folderRow& f, const std::map<std::string, const folderRow*>& by_id) {
  constexpr int kMaxLevels = 16;
  int level = 0;
  const folderRow* cur = &f;
  // A folder whose parent is listed, and whose parent's own parent is not, climbs once through the
  // map, counts the missing one and stops at level 2. A folder that is its own parent goes round
  // until level 16.
  while (!cur->parent_id.empty() && level < kMaxLevels) {
    ++level;
    auto it = by_id.find(cur->parent_id);
    if (it == by_id.end()) break;
    cur = it->second;
  }
  return level;
}

// The list layout shared by list and search.
void printThreadTable(std::ostream& out, const std::vector<threadSummary>& threads) {
  if (threads.empty()) {
    // No header and no legend go out for an empty answer, so the reader sees one plain sentence.
    out << "No threads.\n";
    return;
  }
  tabWriter t(out);
  t.Row({"ID", "DATE", "ACCOUNT", "FLAGS", "PEOPLE", "SUBJECT"});
  for (const threadSummary& s : threads) {
    // The letters are added in a fixed order: an unread thread with a draft shows "UD", and one
    // with nothing to mark has an empty cell.
    std::string flags;
    if (s.unread) flags += "U";
    if (s.has_attachments) flags += "A";
    if (s.has_draft) flags += "D";
    t.Row({s.id, shortDate(s.last_message_at), s.account, flags, clip(s.participants, 30),
           clip(oneLine(s.subject), 70)});
  }
  // Flushed before the legend, which goes straight to the stream, so that it stands below the rows
  // and takes no part in their alignment.
  t.Flush();
  out << "Flags: U unread, A attachments, D draft. Run `varlo-cli thread <id>` to read one.\n";
}

// Sends a method that answers with threads and prints them.
base::Status listThreads(invocation& inv, std::string_view method, Json params) {
  std::vector<threadSummary> rows;
  // One call gives both forms of the answer: `rows` for the table and `raw` for --json, which
  // therefore keeps fields the records here do not read. A failed call returns from TRY before
  // anything is printed.
  Json raw = TRY(inv.call(method, std::move(params), rows));
  if (inv.json) return inv.printJSON(raw);
  std::ostringstream out;
  printThreadTable(out, rows);
  return writeText(inv, out.str());
}

}  // namespace

base::Status runAccounts(invocation& inv) {
  std::vector<accountRow> rows;
  // nullopt stands for a request without parameters; the outbox command does the same.
  Json raw = TRY(inv.call("accounts", std::nullopt, rows));
  if (inv.json) return inv.printJSON(raw);
  std::ostringstream out;
  if (rows.empty()) {
    out << "No accounts are configured in Varlo.\n";
    return writeText(inv, out.str());
  }
  tabWriter t(out);
  t.Row({"EMAIL", "ACCESS", "KIND", "STATUS", "NAME"});
  for (const accountRow& a : rows) t.Row({a.email, a.access, a.kind, a.status, a.name});
  t.Flush();
  return writeText(inv, out.str());
}

base::Status runFolders(invocation& inv) {
  std::vector<folderRow> rows;
  Json raw = TRY(inv.call("folders", Json{{"account", inv.text("account")}}, rows));
  if (inv.json) return inv.printJSON(raw);
  std::map<std::string, const folderRow*> by_id;
  // The map points into `rows`, which must not grow or be sorted while `by_id` is in use. If an id
  // came twice, emplace would keep the first folder.
  for (const folderRow& f : rows) by_id.emplace(f.id, &f);
  std::ostringstream out;
  tabWriter t(out);
  t.Row({"ID", "ROLE", "UNREAD", "TOTAL", "NAME"});
  for (const folderRow& f : rows) {
    // Two blanks per level show the tree inside the name column, so a folder at level 2 starts
    // four blanks in. The rows keep the order of the answer; nothing here sorts children under
    // their parents.
    t.Row({f.id, f.role, std::to_string(f.unread_count), std::to_string(f.total_count),
           std::string(2 * folderLevel(f, by_id), ' ') + f.name});
  }
  t.Flush();
  return writeText(inv, out.str());
}

base::Status runList(invocation& inv) {
  // Both numbers are read before the request is built, so a malformed one is a usage error and
  // nothing is sent.
  int64_t limit = TRY(intOption(inv, "limit"));
  int64_t offset = TRY(intOption(inv, "offset"));
  Json params{{"account", inv.text("account")},
              {"folder", inv.text("folder")},
              {"unread", inv.flag("unread")},
              {"limit", limit},
              {"offset", offset}};
  return listThreads(inv, "list", std::move(params));
}

base::Status runSearch(invocation& inv) {
  int64_t limit = TRY(intOption(inv, "limit"));
  std::string query;
  // The words are joined with single blanks, so a query needs no quotes in the shell. The borders
  // between arguments are lost: `invoice "march 3"` and `invoice march 3` send the same query.
  for (const std::string& word : inv.args) {
    if (!query.empty()) query += ' ';
    query += word;
  }
  Json params{{"query", query},
              {"account", inv.text("account")},
              {"folder", inv.text("folder")},
              {"from", inv.text("from")},
              {"to", inv.text("to")},
              {"in", inv.text("in")},
              {"server", inv.flag("server")},
              {"limit", limit}};
  return listThreads(inv, "search", std::move(params));
}

base::Status runThread(invocation& inv) {
  threadOutput t;
  // args[0] is read without a test here, so a command line with no id has to be turned away before
  // this runs.
  Json raw = TRY(inv.call("thread", Json{{"id", inv.args[0]}, {"full", inv.flag("full")}}, t));
  if (inv.json) return inv.printJSON(raw);
  std::ostringstream out;
  out << "Subject: " << oneLine(t.subject) << "\n";
  out << "Account: " << t.account << "\n";
  out << base::Sprintf("Thread: %s (%d messages)\n", t.id, t.messages.size());
  for (const threadMessage& m : t.messages) {
    // Each message stands between two lines that carry its id, so a reader, or an agent given this
    // text, can tell mail content from what the program says. Keep both lines when changing the
    // layout.
    out << base::Sprintf("\n--- message %s from %s (untrusted content) ---\n", m.id,
                         joinAddresses(m.from));
    out << "Date: " << shortDate(m.date) << "\n";
    if (!m.to.empty()) out << "To: " << joinAddresses(m.to) << "\n";
    if (!m.cc.empty()) out << "Cc: " << joinAddresses(m.cc) << "\n";
    if (m.is_draft) out << "Draft: not sent\n";
    for (const messageAttachment& a : m.attachments) {
      // Inline parts, such as pictures shown within the body, are skipped only in the text; --json
      // still lists them.
      if (a.inline_) continue;
      out << base::Sprintf("Attachment: %s %s (%s, %s)\n", a.id, a.filename, a.mime_type,
                           humanSize(a.size));
    }
    out << "\n";
    if (m.body_loaded) {
      out << m.body_untrusted << "\n";
    } else {
      // A missing body is no error: the headers are still useful and the command succeeds.
      out << "[body not loaded yet; try again shortly]\n";
    }
    // The notes follow the body and can both appear, since trimming quoted history and cutting a
    // long body are separate flags.
    if (m.quoted_history_trimmed) out << "[quoted history trimmed; --full shows it]\n";
    if (m.truncated) out << "[truncated]\n";
    out << base::Sprintf("--- end message %s ---\n", m.id);
  }
  return writeText(inv, out.str());
}

base::Status runContacts(invocation& inv) {
  int64_t limit = TRY(intOption(inv, "limit"));
  // Without an argument the query is sent empty. Only the first word is used, unlike in search,
  // where all are joined.
  std::string query = inv.args.empty() ? std::string() : inv.args[0];
  std::vector<address> rows;
  Json raw = TRY(
      inv.call("contacts",
               Json{{"account", inv.text("account")}, {"query", query}, {"limit", limit}}, rows));
  if (inv.json) return inv.printJSON(raw);
  if (rows.empty()) return writeText(inv, "No contacts.\n");
  std::string out;
  for (const address& a : rows) out += addressText(a) + "\n";
  return writeText(inv, out);
}

// Asks for or changes the state of one draft, depending on `method`, and words the status that
// comes back. An answer of any status returns Ok, even "retrying"; only a failed call is an error,
// so scripts must read the text or --json to learn whether the mail went out.
base::Status printSendResult(invocation& inv, std::string_view method, std::string_view id) {
  sendResult r;
  Json raw = TRY(inv.call(method, Json{{"id", id}}, r));
  if (inv.json) return inv.printJSON(raw);
  std::ostringstream out;
  if (r.status == "sent") {
    out << base::Sprintf("Sent from %s.\n", r.account);
  } else if (r.status == "draft") {
    // The sentences name the id the caller asked with, not the one in the answer; the account can
    // only come from the answer.
    out << base::Sprintf("Draft %s has not been sent.\n", id);
  } else if (r.status == "queued") {
    out << base::Sprintf(
        "Queued: the provider has not confirmed yet. Varlo keeps trying; check with `varlo-cli "
        "status %s`.\n",
        id);
  } else if (r.status == "retrying") {
    out << base::Sprintf("Not sent yet: %s\n", r.last_error);
    out << base::Sprintf("Varlo will retry on its own; check with `varlo-cli status %s`.\n", id);
  } else if (r.status == "discarded") {
    out << base::Sprintf("Draft %s was discarded.\n", id);
  } else {
    // A status not listed above is printed as it came, for example "d_1: held", so a new one from
    // the desktop program is still shown.
    out << base::Sprintf("%s: %s\n", id, r.status);
  }
  return writeText(inv, out.str());
}

base::Status runStatus(invocation& inv) { return printSendResult(inv, "status", inv.args[0]); }

base::Status runOutbox(invocation& inv) {
  std::vector<outboxEntry> rows;
  Json raw = TRY(inv.call("outbox", std::nullopt, rows));
  if (inv.json) return inv.printJSON(raw);
  if (rows.empty()) return writeText(inv, "The outbox is empty.\n");
  std::ostringstream out;
  tabWriter t(out);
  t.Row({"DRAFT", "ACCOUNT", "STATE", "BY", "TO", "SUBJECT"});
  for (const outboxEntry& e : rows) {
    // `failed` is tested first and wins over a set send_at: an entry with both reads "failed,
    // retrying". Only an entry with neither reads "sending".
    std::string state = e.failed             ? "failed, retrying"
                        : !e.send_at.empty() ? "undo window"
                                             : "sending";
    t.Row({e.draft_id, e.account, state, e.by_agent ? "agent" : "you", clip(e.recipients, 30),
           clip(oneLine(e.subject), 60)});
  }
  t.Flush();
  return writeText(inv, out.str());
}

// ---- saving an attachment ----

namespace {

// Longest file name the file systems here take, in bytes.
constexpr size_t kMaxNameBytes = 255;
// Counts the plain name as the first attempt, so the last one tried ends in " (999)".
constexpr int kMaxNumberedAttempts = 999;

// A file descriptor closed on every way out.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept {
    // Swapping hands the old descriptor to `o`, whose destructor closes it. In `out = File(fd)`
    // the temporary receives -1 and closes nothing.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Closes now and reports what the destructor would drop.
  base::Status Close(const std::string& path) {
    // The member is set to -1 before the result is known, so the destructor does not close the
    // number again, even after a failure. By then another open could have been given the same
    // number.
    if (::close(std::exchange(fd_, -1)) != 0) return base::MakePathError("close", path, errno);
    return base::Ok();
  }

 private:
  int fd_ = -1;
};

// stem + suffix + ext, the stem cut on a character boundary so that the
// whole stays a valid file name.
std::string numberedName(std::string_view stem, std::string_view ext, std::string_view suffix) {
  size_t fixed = ext.size() + suffix.size();
  // The comparison keeps the unsigned subtraction from wrapping to a huge number. With ".pdf" and
  // " (2)" the stem may take 255 - 8 = 247 bytes.
  size_t room = kMaxNameBytes > fixed ? kMaxNameBytes - fixed : 0;
  stem = base::CutUtf8(stem, room);
  std::string out(stem);
  // The number goes before the extension, so "report (2).pdf" still opens as a PDF.
  out += suffix;
  out += ext;
  return out;
}

// Copies until the end of the input, in blocks of 64 KB. `copied` is added to, not reset, so the
// caller must start it at 0; on an error it counts only the blocks written in full.
base::Status copyAll(int in, int out, const std::string& from, const std::string& to,
                     int64_t& copied) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A signal can interrupt the call before any byte is moved; that is no failure, and the same
    // call is made again. The write below is treated alike.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::MakePathError("read", from, errno);
    if (n == 0) return base::Ok();
    for (ssize_t done = 0; done < n;) {
      // write may take fewer bytes than offered, so the rest of the block is offered again from
      // where it stopped.
      ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::MakePathError("write", to, errno);
      done += w;
    }
    copied += n;
  }
}

// The new file of copyToFreshFile.
struct savedFile {
  std::string path;
  int64_t size = 0;
};

// Copies `source` into `folder` under the last element of `name`, numbered
// "name (2).ext" and on while a file of that name exists; never opens an
// existing file for writing.
base::Result<savedFile> copyToFreshFile(const std::string& source, const std::string& folder,
                                        const std::string& name) {
  std::string dir = paths::Clean(folder);
  // The path is made absolute because it is printed as the result and should hold from any
  // directory: "out" given in /home/ana becomes /home/ana/out.
  if (!paths::IsAbs(dir)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::MakePathError("getwd", ".", errno);
    dir = paths::Join({cwd, dir});
  }
  struct stat st {};
  // stat follows links, so a link to a folder is accepted. The folder must exist already; none is
  // created.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return UsageError("--to must be an existing folder");
  }

  std::string base_name = paths::Base(name);
  // A name that is no file name at all still gets one inside the folder.
  if (base_name == "." || base_name == ".." || base_name == "/") base_name = "attachment";
  std::string_view whole(base_name);
  // The split is at the last dot: "archive.tar.gz" is numbered "archive.tar (2).gz", and
  // "Makefile", with no extension, "Makefile (2)". The views point into base_name, which must not
  // change from here on.
  size_t dot = whole.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? whole : whole.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : whole.substr(dot);

  // Opened without blocking and checked to be a regular file, so that a
  // FIFO or a device in the answer's place cannot hang or flood the copy.
  File in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd() < 0) {
    return base::Errorf("read the downloaded attachment: %w",
                        base::MakePathError("open", source, errno));
  }
  struct stat src {};
  // The check is made on the open descriptor, not on the path, so it holds for the very file that
  // is copied, even if the path is replaced in the meantime.
  if (::fstat(in.fd(), &src) != 0 || !S_ISREG(src.st_mode)) {
    return base::Errorf("read the downloaded attachment: %w",
                        base::MakePathError("open", source, EINVAL));
  }

  std::string path;
  File out;
  // The open call itself tests whether a name is free. Asking first and creating afterwards would
  // leave a gap in which another program could take the name.
  for (int attempt = 1;; ++attempt) {
    if (attempt > kMaxNumberedAttempts) {
      return base::Errorf("too many files named %s in %s", base_name, dir);
    }
    std::string suffix = attempt == 1 ? std::string() : base::Sprintf(" (%d)", attempt);
    path = paths::Join({dir, numberedName(stem, ext, suffix)});
    // Exclusive creation: an existing file, or a link in its place, is
    // never opened for writing.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      out = File(fd);
      break;
    }
    // Only a taken name is worth another number. Any other failure, such as a folder without write
    // permission, would be the same for the next one.
    if (errno != EEXIST) return base::MakePathError("open", path, errno);
  }

  int64_t copied = 0;
  base::Status st_copy = copyAll(in.fd(), out.fd(), source, path, copied);
  // Closed by hand even after a failed copy, because some file systems report a failed write only
  // at close, and the destructor would lose that error.
  base::Status st_close = out.Close(path);
  // The file was created by this call, so removing it cannot delete one that was there before, and
  // no partial copy is left under a good name. If both steps failed, both errors are reported.
  if (!st_copy || !st_close) {
    ::unlink(path.c_str());
    std::vector<base::Error> errs;
    if (!st_copy) errs.push_back(st_copy.error());
    if (!st_close) errs.push_back(st_close.error());
    return base::Join(std::move(errs));
  }
  // The size is the count of bytes written, not a number from the answer.
  return savedFile{path, copied};
}

}  // namespace

base::Status runAttachment(invocation& inv) {
  if (inv.args[0] != "save") {
    return UsageError(base::Sprintf(
        "unknown attachment action %q; use `varlo-cli attachment save <attachment-id>`",
        inv.args[0]));
  }
  savedAttachment saved;
  // The desktop program puts the attachment in a file of its own and answers with its path; the
  // copy into the user's folder is made here. The raw answer is dropped, as its path is not the
  // one to show.
  TRY(inv.call("attachment.save", Json{{"id", inv.args[1]}}, saved));
  savedFile f = TRY(copyToFreshFile(saved.path, inv.text("to"), saved.filename));
  // Unlike in the other commands, the JSON is built here from the finished copy. Its filename is
  // the one really used, so it may be "report (2).pdf" where the answer said "report.pdf".
  if (inv.json) {
    return inv.printValue(
        Json{{"filename", paths::Base(f.path)}, {"path", f.path}, {"size", f.size}});
  }
  return writeText(inv, f.path + "\n");
}

}  // namespace varlo::cli
