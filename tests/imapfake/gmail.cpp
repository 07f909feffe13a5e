/*
 * Plays Gmail's side of IMAP from memory, so a test can change mailboxes behind a client's back
 * and look at what the client did. Each accepted connection runs serve on its own thread, which
 * gathers one command with its literals and hands it to handle. Searches are compiled into
 * predicates that run over a view of each message. A message is stored once, with its box, labels
 * and one UID per mailbox that shows it; place and touch keep these UIDs and the mod-sequences in
 * step. Sessions and the test thread share all this state under mu_.
 */
#include "imapfake/gmail.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include "internal/base/format.h"

namespace varlo::imapfake {

namespace {

// Greeting, LOGIN and CAPABILITY all answer with this one list, so a client sees the same
// extensions before and after it logs in.
const char* kCaps = "IMAP4rev1 UIDPLUS MOVE CONDSTORE SPECIAL-USE LIST-EXTENDED X-GM-EXT-1";

// Atoms, quoted strings (unescaped) and single parentheses.
std::vector<std::string> tokenize(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ') {
      i++;
    } else if (c == '(' || c == ')') {
      out.emplace_back(1, c);
      i++;
    } else if (c == '"') {
      std::string t;
      for (i++; i < s.size() && s[i] != '"'; i++) {
        // Stepping over the backslash here keeps an escaped quote from ending the string in the
        // loop condition.
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        t += s[i];
      }
      i++;
      // The mark also keeps a quoted "(" or ")" apart from the real parenthesis tokens, which the
      // parsers compare with.
      out.push_back("\x01" + t);  // marks a quoted string
    } else {
      size_t j = i;
      while (j < s.size() && s[j] != ' ' && s[j] != '(' && s[j] != ')') {
        // A body section keeps its blanks and parentheses: BODY[HEADER.FIELDS (A B)].
        if (s[j] == '[') {
          size_t close = s.find(']', j);
          j = close == std::string::npos ? s.size() : close;
        }
        j++;
      }
      // Without a closing bracket j has run one past the end, hence the min; the outer loop then
      // stops as well.
      out.push_back(s.substr(i, std::min(j, s.size()) - i));
      i = j;
    }
  }
  return out;
}

// Takes the mark of a quoted string off; atoms come back unchanged.
std::string unq(const std::string& t) { return t.starts_with('\x01') ? t.substr(1) : t; }

// Escapes just what tokenize unescapes, so a mailbox or label name survives the round trip.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 text stay as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Tells whether uid is in an IMAP set such as "3,7:9,12:*", where max stands for "*". The set must
// not be empty, because std::stoul throws on an item without a number.
bool inSet(const std::string& set, uint32_t uid, uint32_t max) {
  size_t at = 0;
  while (at <= set.size()) {
    size_t comma = set.find(',', at);
    std::string item = set.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t colon = item.find(':');
    auto num = [&](const std::string& t) -> uint32_t {
      return t == "*" ? max : static_cast<uint32_t>(std::stoul(t));
    };
    uint32_t a = num(item.substr(0, colon));
    uint32_t b = colon == std::string::npos ? a : num(item.substr(colon + 1));
    // A range may be given in either order: "12:*" with max 10 becomes 10 to 12, so UID 10
    // matches.
    if (a > b) std::swap(a, b);
    if (uid >= a && uid <= b) return true;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<GmailServer>> GmailServer::Start(Server::Certs certs,
                                                              int connections) {
  std::unique_ptr<GmailServer> g(new GmailServer);
  // The boxes have to stand before Server::Start, as a session may read them at once. The keys are
  // what a message's box and uids hold; name is what the client sees.
  g->boxes_["all"] = {.name = "[Gmail]/All Mail", .attr = "\\All", .validity = 11};
  g->boxes_["trash"] = {.name = "[Gmail]/Trash", .attr = "\\Trash", .validity = 12};
  g->boxes_["spam"] = {.name = "[Gmail]/Spam", .attr = "\\Junk", .validity = 13};
  g->boxes_["drafts"] = {.name = "[Gmail]/Drafts", .attr = "\\Drafts", .validity = 14};
  // Returning g moves the ownership and not the object, so this pointer stays good for the
  // sessions already running.
  GmailServer* raw = g.get();
  // A session that waits 10 seconds ends without a word, and the client's
  // reconnection is never accepted: its TLS handshake times out. The adapter
  // digests thousands of envelopes between two commands, which in the
  // sanitizer build on a loaded machine took longer than that, so sessions
  // wait a minute; a broken client still ends at the test's own time-out.
  g->server_ = TRY(Server::Start([raw](Peer& p) { raw->serve(p); }, certs,
                                 /*implicit_tls=*/true, connections, /*concurrent=*/true,
                                 /*session_wait=*/60));
  return g;
}

void GmailServer::serve(Peer& p) {
  {
    std::lock_guard l(mu_);
    connections_++;
  }
  p.Send(base::Sprintf("* OK [CAPABILITY %s] Gimap ready\r\n", kCaps));
  // The selected mailbox and its mode belong to one session, so concurrent clients don't disturb
  // each other's choice.
  std::string selected;
  bool read_only = false;
  for (;;) {
    std::string line;
    if (!p.NextLine(&line)) return;
    // A literal at the line's end: its bytes stand in the command as the
    // token "\x02<index>", and the command goes on on the next line.
    std::vector<std::string> literals;
    // The copy for Commands() keeps the "{n}" as the client wrote it and leaves the literal's
    // bytes out.
    std::string shown = line;
    for (;;) {
      size_t open = line.rfind('{');
      if (line.empty() || line.back() != '}' || open == std::string::npos) break;
      std::string n = line.substr(open + 1, line.size() - open - 2);
      // With "{n+}" the client sends the bytes without waiting, so a continuation line would be
      // one answer too many.
      bool plus = !n.empty() && n.back() == '+';
      if (plus) n.pop_back();
      // A line that merely ends in a brace, without a plain number inside, is taken as ordinary
      // text.
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) break;
      if (!plus) p.Send("+ go ahead\r\n");
      literals.push_back(p.ReadN(std::stoul(n)));
      // The first literal of a command turns "APPEND x {5}" into "APPEND x " and the token with
      // index 0. The rest of the line may end in a further literal, so the loop checks again.
      line = line.substr(0, open) + base::Sprintf("\x02%d", literals.size() - 1);
      std::string rest;
      if (!p.NextLine(&rest)) return;
      line += rest;
      shown += rest;
    }
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return p.Fail("no tag: " + line);
    std::string tag = line.substr(0, sp), cmd = line.substr(sp + 1);
    // Taken only once the whole command is in, so an idle session blocks nobody. It is held until
    // the answer is sent, which makes each command atomic for the other sessions and the test
    // thread.
    std::lock_guard l(mu_);
    commands_.push_back(shown.substr(sp + 1));
    auto th = std::find_if(throttle_.begin(), throttle_.end(),
                           [&](const std::string& pre) { return cmd.starts_with(pre); });
    // An entry refuses one command and is then used up. The refused command has been logged
    // already and does not reach handle, so it changes nothing.
    if (th != throttle_.end()) {
      throttle_.erase(th);
      p.Send(tag + " NO [THROTTLED] Too many simultaneous connections\r\n");
      continue;
    }
    if (!handle(p, tag, cmd, literals, selected, read_only)) return;
  }
}

// Compares the name exactly and gives "" when no box has it. Hidden boxes are found too, so SELECT
// and STATUS check for those themselves.
std::string GmailServer::boxKeyOf(const std::string& mailbox) {
  for (const auto& [key, b] : boxes_)
    if (b.name == mailbox) return key;
  return "";
}

// Gives the messages in UID order, which makes the index plus one the IMAP sequence number. The
// pointers lead into msgs_, so the caller must hold mu_ and must not use one after erasing its
// message.
std::vector<GmailServer::Msg*> GmailServer::inBox(const std::string& box) {
  std::vector<Msg*> out;
  for (auto& [id, m] : msgs_)
    if (m.uids.contains(box)) out.push_back(&m);
  std::sort(out.begin(), out.end(), [&](Msg* a, Msg* b) { return a->uids[box] < b->uids[box]; });
  return out;
}

// One counter serves all mailboxes. Each box that shows the message takes the new value as its
// highest, which is how a client polling HIGHESTMODSEQ notices the change.
void GmailServer::touch(Msg& m) {
  m.modseq = ++modseq_;
  for (const auto& [key, uid] : m.uids) boxes_[key].highest = m.modseq;
}

// Brings the UIDs in line with box and labels, and must run after a change to either. A message in
// "all" with \Draft shows in "drafts" as well; an empty box takes it out of every mailbox. A UID
// is kept for as long as the message stays in that mailbox.
void GmailServer::place(Msg& m) {
  std::set<std::string> want;
  if (!m.box.empty()) want.insert(m.box);
  if (m.box == "all" && m.labels.contains("\\Draft")) want.insert("drafts");
  for (auto it = m.uids.begin(); it != m.uids.end();) {
    if (!want.contains(it->first)) {
      // The mailbox that loses the message needs a new highest value here, because touch below
      // reaches only those that still hold it.
      boxes_[it->first].highest = ++modseq_;
      it = m.uids.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& key : want)
    if (!m.uids.contains(key)) m.uids[key] = boxes_[key].next++;
  touch(m);
}

uint64_t GmailServer::Add(const std::string& box, std::set<std::string> labels,
                          std::set<std::string> flags, std::string text) {
  std::lock_guard l(mu_);
  Msg m;
  m.msgid = ++next_id_;
  // Each new message starts a thread of its own until SetThread joins it to another: msgid 7 gets
  // thread 500007.
  m.thrid = m.msgid + 500000;
  m.box = box;
  m.labels = std::move(labels);
  m.flags = std::move(flags);
  m.text = text.empty() ? base::Sprintf("Subject: m%d\r\n\r\nbody\r\n", m.msgid) : text;
  auto& ref = msgs_[m.msgid] = std::move(m);
  // The stored message is the one to place; the local m has been moved from.
  place(ref);
  return ref.msgid;
}

// Gives "" for a message that is gone, so a test can ask about a deleted one. The other calls that
// take a msgid use at(), which throws for an unknown id.
std::string GmailServer::BoxOf(uint64_t msgid) {
  std::lock_guard l(mu_);
  auto it = msgs_.find(msgid);
  return it == msgs_.end() ? "" : it->second.box;
}

std::set<std::string> GmailServer::Labels(uint64_t msgid) {
  std::lock_guard l(mu_);
  return msgs_.at(msgid).labels;
}

std::set<std::string> GmailServer::Flags(uint64_t msgid) {
  std::lock_guard l(mu_);
  return msgs_.at(msgid).flags;
}

void GmailServer::SetFlag(uint64_t msgid, const std::string& flag) {
  std::lock_guard l(mu_);
  msgs_.at(msgid).flags.insert(flag);
  // Flags don't decide which mailboxes show a message, so touch is enough and its UIDs stay.
  touch(msgs_.at(msgid));
}

// Acts like a move made by another client. The labels stay, so a message with \Draft that returns
// to "all" shows in "drafts" again too.
void GmailServer::MoveTo(uint64_t msgid, const std::string& box) {
  std::lock_guard l(mu_);
  Msg& m = msgs_.at(msgid);
  m.box = box;
  m.uids.erase(box);  // a new UID even when it comes back
  place(m);
}

void GmailServer::Delete(uint64_t msgid) {
  std::lock_guard l(mu_);
  Msg& m = msgs_.at(msgid);
  // Emptying the box first lets place raise the highest value of each mailbox that held the
  // message. Erasing it straight away would leave pollers without any sign of the loss.
  m.box.clear();
  place(m);
  msgs_.erase(msgid);
}

// Raises the validity and leaves the UIDs as they are, so the client has to drop what it stored by
// UID. The argument is a key such as "all" and not the mailbox name: operator[] would add an empty
// entry for an unknown one.
void GmailServer::ResetUIDValidity(const std::string& box) {
  std::lock_guard l(mu_);
  boxes_[box].validity++;
}

// Gives no new mod-sequence, so a fetch with CHANGEDSINCE does not report the message for this;
// the same holds for SetThread.
void GmailServer::SetDate(uint64_t msgid, int64_t unix_seconds) {
  std::lock_guard l(mu_);
  msgs_.at(msgid).date = unix_seconds;
}

void GmailServer::SetThread(uint64_t msgid, uint64_t thrid) {
  std::lock_guard l(mu_);
  msgs_.at(msgid).thrid = thrid;
}

uint64_t GmailServer::ThreadOf(uint64_t msgid) {
  std::lock_guard l(mu_);
  return msgs_.at(msgid).thrid;
}

std::string GmailServer::Text(uint64_t msgid) {
  std::lock_guard l(mu_);
  return msgs_.at(msgid).text;
}

// Goes by the label and not by the mailbox, so a message with \Draft counts in the trash too.
std::vector<uint64_t> GmailServer::Drafts() {
  std::lock_guard l(mu_);
  std::vector<uint64_t> out;
  for (const auto& [id, m] : msgs_)
    if (m.labels.contains("\\Draft")) out.push_back(id);
  return out;
}

// From now on each FETCH answer for this message ends in a malformed X-GM-MSGID item.
void GmailServer::Garble(uint64_t msgid) {
  std::lock_guard l(mu_);
  msgs_.at(msgid).garbled = true;
}

// While set, the OK to APPEND comes without APPENDUID, and the client must find its new draft in
// another way.
void GmailServer::OmitAppendUID(bool omit) {
  std::lock_guard l(mu_);
  omit_append_uid_ = omit;
}

// A hidden box is missing from LIST and is refused by SELECT, EXAMINE and STATUS; its messages
// stay and show again once it is unhidden.
void GmailServer::Hide(const std::string& box, bool hidden) {
  std::lock_guard l(mu_);
  boxes_[box].hidden = hidden;
}

void GmailServer::AddLabelMailbox(const std::string& name) {
  std::lock_guard l(mu_);
  labels_.push_back(name);
}

// Each call refuses one command. The prefix is compared, letter case included, with the command
// after its tag, for example "UID SEARCH"; the earliest entry that fits is used.
void GmailServer::ThrottleNext(const std::string& prefix) {
  std::lock_guard l(mu_);
  throttle_.push_back(prefix);
}

std::vector<std::string> GmailServer::Commands() {
  std::lock_guard l(mu_);
  return commands_;
}

void GmailServer::ClearCommands() {
  std::lock_guard l(mu_);
  commands_.clear();
}

int GmailServer::Connections() {
  std::lock_guard l(mu_);
  return connections_;
}

namespace {

// Holds references into a stored message, so a view is good only for one predicate call under the
// lock. The uid is the one in the selected mailbox.
struct MsgView {
  uint64_t msgid, thrid;
  const std::set<std::string>& labels;
  const std::set<std::string>& flags;
  const std::string& box;
  const std::string& text;
  uint32_t uid;
  int64_t date;
};
using Pred = std::function<bool(const MsgView&)>;

// The unfolded values of every header line `name` (any letter case).
std::string header(const std::string& text, const std::string& name) {
  // The colon is part of the name looked for, so "to" does not match a longer header name that
  // starts with it. Values are joined with a blank before each, and a missing header gives "".
  std::string out, want = upper(name) + ":";
  size_t at = 0;
  bool in = false;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 2;
    // The first blank line ends the header, so body text is not taken for header lines.
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (in) out += line;
      continue;
    }
    in = upper(line.substr(0, want.size())) == want;
    if (in) out += " " + line.substr(want.size());
  }
  return out;
}

bool contains(const std::string& hay, const std::string& needle) {
  return upper(hay).find(upper(needle)) != std::string::npos;
}

// One word of a Gmail search, under the operator it stands after ("" for
// none).
bool rawWord(const MsgView& m, const std::string& op, const std::string& word) {
  // Inbox, sent and drafts are labels on a message, while trash and spam are boxes it lies in, so
  // the two kinds are looked up in different places.
  if (op == "in") {
    if (word == "inbox") return m.labels.contains("\\Inbox");
    if (word == "sent") return m.labels.contains("\\Sent");
    if (word == "drafts" || word == "draft") return m.labels.contains("\\Draft");
    if (word == "trash") return m.box == "trash";
    if (word == "spam") return m.box == "spam";
    return false;
  }
  // System labels start with a backslash, so this holds when no label lacks one; a message without
  // labels matches too.
  if (op == "has")
    return word == "nouserlabels" &&
           std::none_of(m.labels.begin(), m.labels.end(),
                        [](const std::string& l) { return !l.starts_with('\\'); });
  // These take Unix seconds and exclude the limit itself: a message dated 1000 matches neither
  // before:1000 nor after:1000.
  if (op == "before") return m.date < std::stoll(word);
  if (op == "after") return m.date > std::stoll(word);
  // A part of the header is enough, so the id matches with or without its angle brackets.
  if (op == "rfc822msgid") return contains(header(m.text, "Message-ID"), word);
  if (op == "from" || op == "to" || op == "cc" || op == "subject")
    return contains(header(m.text, op), word);
  // An operator not handled above falls through to here too, and its word is then looked for in
  // the whole text, headers included.
  return contains(m.text, word);
}

// Gmail's search text: terms side by side must all hold, OR between two
// terms, "-" negates, (...) groups, {...} holds when any term does, and
// "op:" applies to a word or a group.
class RawParser {
 public:
  explicit RawParser(const std::string& q) {
    size_t i = 0;
    while (i < q.size()) {
      char c = q[i];
      if (c == ' ') {
        i++;
      } else if (c == '(' || c == ')' || c == '{' || c == '}') {
        toks_.emplace_back(1, c);
        i++;
      } else if (c == '"') {
        size_t j = q.find('"', i + 1);
        if (j == std::string::npos) j = q.size();
        toks_.push_back(q.substr(i + 1, j - i - 1));
        i = j + 1;
      } else {
        size_t j = i;
        while (j < q.size() && q[j] != ' ' && q[j] != '(' && q[j] != ')' && q[j] != '{' &&
               q[j] != '}')
          j++;
        // "op:(" keeps the colon for the group that follows.
        toks_.push_back(q.substr(i, j - i));
        i = j;
      }
    }
  }
  // The position is not reset, so a parser serves for one Parse. The predicate holds copies of its
  // terms and may outlive the parser.
  Pred Parse() { return all("", ""); }

 private:
  // Reads terms up to close or the end, so a missing closing token does no harm. OR binds tighter
  // than standing side by side: "a b OR c" means a and (b or c). A group without terms holds for
  // every message.
  Pred all(const std::string& op, const std::string& close) {
    std::vector<Pred> terms;
    while (i_ < toks_.size() && toks_[i_] != close) {
      Pred t = unary(op);
      while (i_ < toks_.size() && toks_[i_] == "OR") {
        i_++;
        Pred b = unary(op);
        // The lambda copies the old t before the assignment replaces it, so "a OR b OR c" nests
        // from left to right.
        t = [t, b](const MsgView& m) { return t(m) || b(m); };
      }
      terms.push_back(t);
    }
    if (i_ < toks_.size()) i_++;  // the closing token
    return [terms](const MsgView& m) {
      return std::all_of(terms.begin(), terms.end(), [&](const Pred& t) { return t(m); });
    };
  }
  // In contrast to all, a group without terms holds for no message.
  Pred any(const std::string& op) {
    std::vector<Pred> terms;
    while (i_ < toks_.size() && toks_[i_] != "}") terms.push_back(unary(op));
    if (i_ < toks_.size()) i_++;
    return [terms](const MsgView& m) {
      return std::any_of(terms.begin(), terms.end(), [&](const Pred& t) { return t(m); });
    };
  }
  Pred unary(const std::string& op) {
    std::string t = toks_[i_++];
    if (t == "(") return all(op, ")");
    if (t == "{") return any(op);
    if (t.size() > 1 && t[0] == '-') {
      // The rest of the token is put back and parsed again, so "-in:trash" and "-from:(a b)" take
      // the same path as their positive forms.
      toks_[--i_] = t.substr(1);
      Pred a = unary(op);
      return [a](const MsgView& m) { return !a(m); };
    }
    size_t colon = t.find(':');
    // Under an operator a colon is just part of the word, and so is one at the start of a token.
    if (op.empty() && colon != std::string::npos && colon > 0) {
      std::string inner = t.substr(0, colon), word = t.substr(colon + 1);
      // "from:(a b)" arrives as "from:", "(", "a", "b", ")". The empty word hands the operator
      // down to the group, where both a and b must then be in From.
      if (word.empty() && i_ < toks_.size()) return unary(inner);
      return [inner, word](const MsgView& m) { return rawWord(m, inner, word); };
    }
    return [op, t](const MsgView& m) { return rawWord(m, op, t); };
  }

  std::vector<std::string> toks_;
  size_t i_ = 0;
};

// Rounds down to midnight UTC. The second modulo is for times before 1970: -1 gives -86400, where
// a plain remainder would round up to 0.
int64_t dayOf(int64_t unix_seconds) {
  return unix_seconds - ((unix_seconds % 86400) + 86400) % 86400;
}

// "5-Mar-2024" as Unix seconds at midnight UTC.
int64_t parseDay(const std::string& text) {
  // strptime fills in only day, month and year here, so the time of day has to start at zero. Text
  // that doesn't parse gives 0, the first day of 1970.
  std::tm tm{};
  if (!strptime(text.c_str(), "%d-%b-%Y", &tm)) return 0;
  return timegm(&tm);
}

std::string internalDate(int64_t unix_seconds) {
  // The text always says +0000, so the time must be broken down as UTC and not in the machine's
  // zone.
  time_t t = unix_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S +0000", &tm);
  return buf;
}

// One search key at toks[i]; advances i.
Pred parseKey(const std::vector<std::string>& toks, size_t& i, uint32_t max);

// Joins the keys with "and" and stops in front of a ")", which parseKey steps over for a group. A
// quoted ")" carries its mark and doesn't end the list.
Pred parseAll(const std::vector<std::string>& toks, size_t& i, uint32_t max) {
  std::vector<Pred> keys;
  while (i < toks.size() && toks[i] != ")") keys.push_back(parseKey(toks, i, max));
  return [keys](const MsgView& m) {
    return std::all_of(keys.begin(), keys.end(), [&](const Pred& k) { return k(m); });
  };
}

Pred parseKey(const std::vector<std::string>& toks, size_t& i, uint32_t max) {
  std::string k = upper(toks[i++]);
  if (k == "(") {
    Pred p = parseAll(toks, i, max);
    i++;  // ")"
    return p;
  }
  // OR stands before its operands and takes exactly two keys, each of which may be a group or
  // another OR.
  if (k == "OR") {
    Pred a = parseKey(toks, i, max);
    Pred b = parseKey(toks, i, max);
    return [a, b](const MsgView& m) { return a(m) || b(m); };
  }
  if (k == "NOT") {
    Pred a = parseKey(toks, i, max);
    return [a](const MsgView& m) { return !a(m); };
  }
  if (k == "ALL") return [](const MsgView&) { return true; };
  if (k == "CHARSET") {
    // Skips the charset's name; the true predicate leaves the "and" around it unchanged.
    i++;
    return [](const MsgView&) { return true; };
  }
  // The keys from here on take one argument.
  std::string arg = i < toks.size() ? unq(toks[i++]) : "";
  if (k == "X-GM-MSGID") {
    uint64_t v = std::stoull(arg);
    return [v](const MsgView& m) { return m.msgid == v; };
  }
  if (k == "X-GM-THRID") {
    uint64_t v = std::stoull(arg);
    return [v](const MsgView& m) { return m.thrid == v; };
  }
  // Compared with letter case. Both the atom \Inbox and the quoted "\\Inbox" arrive here as
  // \Inbox.
  if (k == "X-GM-LABELS") return [arg](const MsgView& m) { return m.labels.contains(arg); };
  if (k == "X-GM-RAW") return RawParser(arg).Parse();
  if (k == "UID") return [arg, max](const MsgView& m) { return inSet(arg, m.uid, max); };
  // BEFORE and SINCE compare whole UTC days, unlike the seconds in X-GM-RAW. A message from noon
  // on 5 March is SINCE 5-Mar and BEFORE 6-Mar, but not BEFORE 5-Mar.
  if (k == "BEFORE") {
    int64_t day = parseDay(arg);
    return [day](const MsgView& m) { return dayOf(m.date) < day; };
  }
  if (k == "SINCE") {
    int64_t day = parseDay(arg);
    return [day](const MsgView& m) { return dayOf(m.date) >= day; };
  }
  return [](const MsgView&) { return false; };
}

// The header lines named in "BODY.PEEK[HEADER.FIELDS (A B)]", and the
// section as the answer names it.
std::string headerFields(const std::string& item, const std::string& text, std::string* section) {
  // FETCH has put the item in upper case already, so the section is answered in upper case
  // whatever the client wrote.
  size_t open = item.find('['), close = item.rfind(']');
  *section = "BODY" + item.substr(open, close - open + 1);
  size_t po = item.find('(', open), pc = item.find(')', open);
  std::set<std::string> names;
  for (const auto& n : tokenize(item.substr(po + 1, pc - po - 1))) names.insert(upper(unq(n)));
  std::string out;
  size_t at = 0;
  bool in = false;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    // A folded line has no name of its own and shares the fate of the header line it continues.
    if (line[0] != ' ' && line[0] != '\t') {
      size_t colon = line.find(':');
      in = colon != std::string::npos && names.contains(upper(line.substr(0, colon)));
    }
    if (in) out += line + "\r\n";
  }
  // The closing blank line is part of the literal and counts in its length; with no header found,
  // these two bytes are all of it.
  return out + "\r\n";
}

}  // namespace

// Answers one command and returns false when the session is to end. serve must hold mu_, so the
// work is done with the private helpers and not with the public methods, which lock it themselves.
bool GmailServer::handle(Peer& p, const std::string& tag, const std::string& cmd,
                         const std::vector<std::string>& literals, std::string& selected,
                         bool& read_only) {
  auto toks = tokenize(cmd);
  // Literals go in after the splitting, so a message text full of blanks and parentheses stays one
  // token and reads like a quoted string.
  for (auto& t : toks)
    if (t.starts_with('\x02')) t = "\x01" + literals.at(std::stoul(t.substr(1)));
  if (toks.empty()) return false;
  std::string verb = upper(toks[0]);
  // For a UID command the verb is the second token, so its arguments start at index 2. SEARCH,
  // FETCH, STORE, EXPUNGE and MOVE are known only in this form; without UID they get BAD.
  bool uid_cmd = verb == "UID" && toks.size() > 1;
  if (uid_cmd) verb = upper(toks[1]);
  auto ok = [&](const std::string& text) { p.Send(tag + " OK " + text + "\r\n"); };
  auto no = [&](const std::string& text) { p.Send(tag + " NO " + text + "\r\n"); };

  if (verb == "LOGIN") {
    ok(base::Sprintf("[CAPABILITY %s] authenticated", kCaps));
  } else if (verb == "CAPABILITY") {
    p.Send(base::Sprintf("* CAPABILITY %s\r\n", kCaps));
    ok("done");
  } else if (verb == "LOGOUT") {
    p.Send("* BYE bye\r\n");
    ok("done");
    return false;
  } else if (verb == "LIST") {
    // INBOX, Sent Mail, Starred and the label mailboxes are only listed. They have no entry in
    // boxes_, so selecting one gives NONEXISTENT.
    p.Send("* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n");
    p.Send("* LIST (\\HasChildren \\Noselect) \"/\" \"[Gmail]\"\r\n");
    for (const char* key : {"all", "drafts", "spam", "trash"}) {
      const Box& b = boxes_[key];
      if (!b.hidden)
        p.Send(base::Sprintf("* LIST (\\HasNoChildren %s) \"/\" %s\r\n", b.attr, quote(b.name)));
    }
    p.Send("* LIST (\\HasNoChildren \\Sent) \"/\" \"[Gmail]/Sent Mail\"\r\n");
    p.Send("* LIST (\\HasNoChildren \\Flagged) \"/\" \"[Gmail]/Starred\"\r\n");
    for (const auto& l : labels_)
      p.Send(base::Sprintf("* LIST (\\HasNoChildren) \"/\" %s\r\n", quote(l)));
    ok("listed");
  } else if (verb == "CREATE") {
    std::string name = unq(toks.at(1));
    if (std::find(labels_.begin(), labels_.end(), name) != labels_.end()) {
      no("[ALREADYEXISTS] Duplicate folder name");
    } else {
      labels_.push_back(name);
      ok("created");
    }
  } else if (verb == "SELECT" || verb == "EXAMINE") {
    std::string key = boxKeyOf(unq(toks.at(1)));
    if (key.empty() || boxes_[key].hidden) {
      // As in IMAP, a failed SELECT leaves no mailbox selected, not even the one before.
      selected.clear();
      no("[NONEXISTENT] Unknown Mailbox");
      return true;
    }
    selected = key;
    // STORE, EXPUNGE and MOVE refuse to work after EXAMINE because of this.
    read_only = verb == "EXAMINE";
    const Box& b = boxes_[key];
    p.Send("* FLAGS (\\Answered \\Flagged \\Draft \\Deleted \\Seen)\r\n");
    p.Send(base::Sprintf("* %d EXISTS\r\n", inBox(key).size()));
    p.Send(base::Sprintf("* OK [UIDVALIDITY %d] v\r\n* OK [UIDNEXT %d] n\r\n", b.validity, b.next));
    p.Send(base::Sprintf("* OK [HIGHESTMODSEQ %d] m\r\n", b.highest));
    ok(read_only ? "[READ-ONLY] examined" : "[READ-WRITE] selected");
  } else if (verb == "STATUS") {
    std::string key = boxKeyOf(unq(toks.at(1)));
    if (key.empty() || boxes_[key].hidden) {
      no("[NONEXISTENT] Unknown Mailbox");
      return true;
    }
    const Box& b = boxes_[key];
    std::string items;
    // Index 2 is the opening parenthesis, so the items begin at 3.
    for (size_t i = 3; i < toks.size() && toks[i] != ")"; i++) {
      std::string it = upper(toks[i]);
      if (!items.empty()) items += ' ';
      if (it == "MESSAGES")
        items += base::Sprintf("MESSAGES %d", inBox(key).size());
      else if (it == "UIDNEXT")
        items += base::Sprintf("UIDNEXT %d", b.next);
      else if (it == "UIDVALIDITY")
        items += base::Sprintf("UIDVALIDITY %d", b.validity);
      else if (it == "HIGHESTMODSEQ")
        items += base::Sprintf("HIGHESTMODSEQ %d", b.highest);
      else
        items += it + " 0";
    }
    p.Send(base::Sprintf("* STATUS %s (%s)\r\n", quote(b.name), items));
    ok("status");
  } else if (uid_cmd && verb == "SEARCH") {
    // The comma sends the refusal and then returns true, which keeps the session open; the
    // commands below do the same.
    if (selected.empty()) return no("not selected"), true;
    auto msgs = inBox(selected);
    // The last UID given out in this mailbox, which inSet uses for "*".
    uint32_t max = boxes_[selected].next - 1;
    size_t i = 2;
    Pred pred = parseAll(toks, i, max);
    std::string out = "* SEARCH";
    for (Msg* m : msgs) {
      MsgView v{m->msgid, m->thrid, m->labels,         m->flags,
                m->box,   m->text,  m->uids[selected], m->date};
      if (pred(v)) out += base::Sprintf(" %d", v.uid);
    }
    p.Send(out + "\r\n");
    ok("SEARCH completed");
  } else if (uid_cmd && verb == "FETCH") {
    if (selected.empty()) return no("not selected"), true;
    auto msgs = inBox(selected);
    uint32_t max = boxes_[selected].next - 1;
    std::string set = toks.at(2);
    std::vector<std::string> items;
    size_t i = 3;
    if (toks.at(i) == "(") {
      for (i++; toks[i] != ")"; i++) items.push_back(upper(toks[i]));
      i++;
    } else {
      items.push_back(upper(toks[i++]));
    }
    // Zero stands for a FETCH without CHANGEDSINCE. With "(CHANGEDSINCE 42)" messages come from
    // mod-sequence 43 on.
    uint64_t since = 0;
    if (i < toks.size() && toks[i] == "(" && upper(toks.at(i + 1)) == "CHANGEDSINCE")
      since = std::stoull(toks.at(i + 2));
    for (size_t seq = 0; seq < msgs.size(); seq++) {
      Msg* m = msgs[seq];
      uint32_t uid = m->uids[selected];
      if (!inSet(set, uid, max) || (since && m->modseq <= since)) continue;
      // The UID is in each answer, asked for or not; a requested UID item matches no branch below
      // and so isn't doubled.
      std::string body = base::Sprintf("UID %d", uid);
      for (const auto& it : items) {
        if (it == "X-GM-MSGID")
          body += base::Sprintf(" X-GM-MSGID %d", m->msgid);
        else if (it == "X-GM-THRID")
          body += base::Sprintf(" X-GM-THRID %d", m->thrid);
        else if (it == "X-GM-LABELS") {
          std::string ls;
          for (const auto& l : m->labels)
            ls += (ls.empty() ? "" : " ") + (l.starts_with('\\') ? l : quote(l));
          body += " X-GM-LABELS (" + ls + ")";
        } else if (it == "FLAGS") {
          std::string fs;
          for (const auto& f : m->flags) fs += (fs.empty() ? "" : " ") + f;
          body += " FLAGS (" + fs + ")";
        } else if (it == "INTERNALDATE") {
          body += " INTERNALDATE " + quote(internalDate(m->date));
        } else if (it == "BODY.PEEK[]") {
          // The answer names the section without PEEK. The length counts the bytes that follow the
          // CRLF, so it must come from the same text.
          body += base::Sprintf(" BODY[] {%d}\r\n%s", m->text.size(), m->text);
        } else if (it == "BODYSTRUCTURE" || it == "BODY") {
          // Each message is described as a single plain text part, whatever its own headers say.
          body += " " + it + " (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" " +
                  std::to_string(m->text.size()) + " 1" +
                  (it == "BODYSTRUCTURE" ? " NIL NIL NIL NIL)" : ")");
        } else if (it.starts_with("BODY.PEEK[HEADER.FIELDS")) {
          std::string section;
          std::string h = headerFields(it, m->text, &section);
          body += base::Sprintf(" %s {%d}\r\n%s", section, h.size(), h);
        }
      }
      if (since) body += base::Sprintf(" MODSEQ (%d)", m->modseq);
      if (m->garbled) body += " X-GM-MSGID (garbled)";
      // The number is the place among all messages of the mailbox, not among those answered: the
      // third one is 3 even when the first two are skipped.
      p.Send(base::Sprintf("* %d FETCH (%s)\r\n", seq + 1, body));
    }
    ok("FETCH completed");
  } else if (uid_cmd && verb == "STORE") {
    if (selected.empty() || read_only) return no("read-only"), true;
    auto msgs = inBox(selected);
    uint32_t max = boxes_[selected].next - 1;
    std::string set = toks.at(2), what = upper(toks.at(3));
    std::vector<std::string> vals;
    // The values start after the parenthesis at index 4.
    for (size_t i = 5; i < toks.size() && toks[i] != ")"; i++) vals.push_back(unq(toks[i]));
    bool add = what.starts_with('+');
    bool labels = what.find("X-GM-LABELS") != std::string::npos;
    for (Msg* m : msgs) {
      if (!inSet(set, m->uids[selected], max)) continue;
      auto& target = labels ? m->labels : m->flags;
      for (const auto& v : vals) {
        if (add)
          target.insert(v);
        else
          target.erase(v);
      }
      // A changed \Draft label moves the message into or out of "drafts", so touch alone would not
      // do.
      place(*m);
    }
    ok("STORE completed");
  } else if (uid_cmd && verb == "EXPUNGE") {
    if (selected.empty() || read_only) return no("read-only"), true;
    uint32_t max = boxes_[selected].next - 1;
    std::string set = toks.at(2);
    // The ids are collected first, and only messages both in the set and flagged \Deleted go. Each
    // is then taken out as in Delete, which can't be called here as it locks mu_.
    std::vector<uint64_t> gone;
    for (Msg* m : inBox(selected))
      if (inSet(set, m->uids[selected], max) && m->flags.contains("\\Deleted"))
        gone.push_back(m->msgid);
    for (uint64_t id : gone) {
      Msg& m = msgs_.at(id);
      m.box.clear();
      place(m);
      msgs_.erase(id);
    }
    ok("EXPUNGE completed");
  } else if (verb == "APPEND") {
    std::string key = boxKeyOf(unq(toks.at(1)));
    if (key != "drafts") return no("[CANNOT] only drafts here"), true;
    Msg m;
    m.msgid = ++next_id_;
    m.thrid = m.msgid + 500000;
    // The draft is stored in "all", and its label makes place show it in "drafts" as well, with a
    // UID in each.
    m.box = "all";
    m.labels = {"\\Draft"};
    size_t i = 2;
    if (toks.at(i) == "(")
      for (i++; toks.at(i) != ")"; i++) m.flags.insert(toks[i]);
    // The text is the last token, so a date given between flags and text is passed over.
    m.text = unq(toks.back());
    auto& ref = msgs_[m.msgid] = std::move(m);
    place(ref);
    const Box& b = boxes_["drafts"];
    // The UID reported is the one in "drafts", the mailbox the client named, and not the one in
    // "all".
    ok(omit_append_uid_
           ? std::string("APPEND completed")
           : base::Sprintf("[APPENDUID %d %d] APPEND completed", b.validity, ref.uids["drafts"]));
  } else if (uid_cmd && verb == "MOVE") {
    if (selected.empty() || read_only) return no("read-only"), true;
    auto msgs = inBox(selected);
    uint32_t max = boxes_[selected].next - 1;
    std::string set = toks.at(2), dest = unq(toks.at(3));
    // The inbox is no box of its own: moving there means lying in "all" with the \Inbox label.
    std::string key = dest == "INBOX" ? "all" : boxKeyOf(dest);
    if (key.empty() || key == "drafts") return no("[NONEXISTENT] bad destination"), true;
    for (Msg* m : msgs) {
      if (!inSet(set, m->uids[selected], max)) continue;
      if (dest == "INBOX") m->labels.insert("\\Inbox");
      if (m->box != key) {
        m->box = key;
        // The message loses its UIDs in the mailboxes it leaves and gets a new one at the
        // destination. A draft moved to the trash leaves both "all" and "drafts".
        place(*m);
      }
    }
    ok("MOVE completed");
  } else {
    p.Send(tag + " BAD unknown command\r\n");
  }
  return true;
}

}  // namespace varlo::imapfake
