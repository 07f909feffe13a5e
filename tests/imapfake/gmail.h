// A stateful stand-in for Gmail's IMAP service on top of the scripted peer:
// Gmail's special mailboxes ("[Gmail]/All Mail", Trash, Spam, Drafts and the
// views Sent Mail and Starred), labels shown as mailboxes, and the
// extensions X-GM-MSGID, X-GM-THRID, X-GM-LABELS (fetch, store, search),
// X-GM-RAW (a subset of Gmail's search language: words, "-", OR,
// parentheses, braces, "in:", "has:nouserlabels", "from:", "to:", "cc:",
// "subject:", "rfc822msgid:", and "before:"/"after:" with Unix seconds),
// CONDSTORE with CHANGEDSINCE, MOVE, APPEND into Drafts, header-field and
// body-structure fetches, and a [THROTTLED] answer on request.
//
// Label semantics: a message not in Trash or Spam lives in All Mail and
// carries labels ("\Inbox", "\Sent", "\Draft", user labels); archiving is
// taking "\Inbox" off. MOVE into Trash or Spam moves it there (new UID);
// MOVE from Trash or Spam to INBOX brings it back to All Mail with "\Inbox"
// (new UID). Drafts lists the messages labelled "\Draft" with UIDs of its
// own.
//
// Thread-safety: the state calls are for the test thread and may be made
// while a connection is open; the server thread takes the same lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "imapfake/fake.h"

namespace varlo::imapfake {

class GmailServer {
 public:
  // Serves `connections` connections over implicit TLS, side by side.
  static base::Result<std::unique_ptr<GmailServer>> Start(Server::Certs certs, int connections);

  std::string Address() const { return server_->Address(); }
  std::vector<std::string> Failures() { return server_->Failures(); }

  // Adds a message in "all", "trash" or "spam"; gives its X-GM-MSGID. Its
  // arrival date is 2024-03-05 09:00 UTC unless set.
  uint64_t Add(const std::string& box, std::set<std::string> labels,
               std::set<std::string> flags = {}, std::string text = "");
  // The arrival date (INTERNALDATE) in Unix seconds.
  void SetDate(uint64_t msgid, int64_t unix_seconds);
  void SetThread(uint64_t msgid, uint64_t thrid);
  uint64_t ThreadOf(uint64_t msgid);
  // The message's raw text (an appended draft's included).
  std::string Text(uint64_t msgid);
  // The X-GM-MSGIDs of the messages labelled \Draft, ascending.
  std::vector<uint64_t> Drafts();
  // The FETCH answers of this message become unreadable for the client.
  void Garble(uint64_t msgid);
  // APPEND answers without APPENDUID.
  void OmitAppendUID(bool omit);
  // The box ("all", "trash", "spam") a message is in, "" once gone.
  std::string BoxOf(uint64_t msgid);
  std::set<std::string> Labels(uint64_t msgid);
  std::set<std::string> Flags(uint64_t msgid);
  void SetFlag(uint64_t msgid, const std::string& flag);
  // Moves as another client would (new UID in the new box).
  void MoveTo(uint64_t msgid, const std::string& box);
  void Delete(uint64_t msgid);
  // Changes a mailbox's UIDVALIDITY ("all", "trash", "spam", "drafts").
  void ResetUIDValidity(const std::string& box);
  // Leaves the special-use mailbox of `box` out of LIST.
  void Hide(const std::string& box, bool hidden);
  void AddLabelMailbox(const std::string& name);
  // The next command beginning with `prefix` (after the tag) answers
  // NO [THROTTLED].
  void ThrottleNext(const std::string& prefix);
  // Every command received (without its tag), in order.
  std::vector<std::string> Commands();
  void ClearCommands();
  int Connections();

 private:
  struct Msg {
    uint64_t msgid = 0, thrid = 0, modseq = 0;
    std::string box;                       // all, trash, spam
    std::map<std::string, uint32_t> uids;  // per mailbox key
    std::set<std::string> labels, flags;
    std::string text;
    int64_t date = 1709629200;  // 2024-03-05T09:00:00Z
    bool garbled = false;
  };
  struct Box {
    std::string name, attr;
    uint32_t validity = 1, next = 1;
    uint64_t highest = 1;
    bool hidden = false;
  };

  GmailServer() = default;
  void serve(Peer& p);
  bool handle(Peer& p, const std::string& tag, const std::string& cmd,
              const std::vector<std::string>& literals, std::string& selected, bool& read_only);
  void place(Msg& m);
  void touch(Msg& m);
  std::vector<Msg*> inBox(const std::string& box);
  std::string boxKeyOf(const std::string& mailbox);

  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::map<std::string, Box> boxes_;  // all, trash, spam, drafts
  std::vector<std::string> labels_;   // user label mailboxes
  std::map<uint64_t, Msg> msgs_;
  uint64_t next_id_ = 1000;
  uint64_t modseq_ = 10;
  std::vector<std::string> throttle_;
  std::vector<std::string> commands_;
  int connections_ = 0;
  bool omit_append_uid_ = false;
};

}  // namespace varlo::imapfake
