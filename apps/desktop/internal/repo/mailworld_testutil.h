// A small mail world for the tests of the folder, thread and message stores:
// accounts, folders, threads and messages written straight into a fresh
// database file, so each test states only the rows that show its case.
//
// Thread-safety: belongs to one test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/repo/messages.h"
#include "internal/repo/testdb.h"

namespace varlo::repo::testing {

class MailWorld : public TestDB {
 public:
  MailWorld() {
    if (!ok()) return;
    AddAccount("a1", "one@example.com");
    AddAccount("a2", "two@example.com");
  }

  // A folder with provider id "p-" + id.
  void Folder(std::string_view id, std::string_view role, std::string_view account = "a1",
              std::string_view name = "") {
    Exec("INSERT INTO folders (id, account_id, provider_id, name, role) VALUES (?, ?, ?, ?, ?)", id,
         account, "p-" + std::string(id), name.empty() ? id : name, role);
  }

  // A thread with provider id "p-" + id and no derived values yet.
  void Thread(std::string_view id, std::string_view account = "a1") {
    Exec("INSERT INTO threads (id, account_id, provider_id, last_message_at) VALUES (?, ?, ?, '')",
         id, account, "p-" + std::string(id));
  }

  struct Msg {
    std::string id;
    std::string thread;
    std::string date;  // "HH:MM" on 2026-03-01, or a full RFC 3339 text
    std::vector<std::string> folders;
    bool unread = false;
    std::string subject = "";
    std::string from_json = "[]";
    std::string account = "a1";
  };

  // A message with provider id "p-" + id and its memberships.
  void Message(const Msg& m) {
    std::string date = m.date.size() == 5 ? "2026-03-01T" + m.date + ":00Z" : m.date;
    Exec(
        "INSERT INTO messages (id, account_id, thread_id, provider_id, subject, date, snippet, "
        "unread, from_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        m.id, m.account, m.thread, "p-" + m.id, m.subject.empty() ? "subj " + m.id : m.subject,
        date, "snip " + m.id, m.unread, m.from_json);
    for (const std::string& f : m.folders) {
      Exec("INSERT INTO message_folders (message_id, folder_id) VALUES (?, ?)", m.id, f);
    }
  }

  // The message's folder ids, comma-joined in ascending order.
  std::string FoldersOf(std::string_view message_id) {
    return Text(
        "SELECT COALESCE(group_concat(folder_id), '') FROM (SELECT folder_id FROM "
        "message_folders WHERE message_id = ? ORDER BY folder_id)",
        message_id);
  }
};

}  // namespace varlo::repo::testing
