#include "internal/service/reading/sidebar.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/repo/mailworld_testutil.h"
#include "internal/repo/settings.h"

namespace varlo::service {
namespace {

using repo::testing::Bg;
using repo::testing::MailWorld;

// A read-only handle on the world's file, as the program reads the sidebar.
std::unique_ptr<db::DB> ReadOnly(MailWorld& w) {
  auto ro = db::OpenReadOnly(w.path());
  EXPECT_TRUE(ro) << ro.error().text();
  return ro ? std::move(*ro) : nullptr;
}

std::vector<std::string> IDs(const SidebarData& d) {
  std::vector<std::string> out;
  for (const auto& a : d.Accounts) out.push_back(a.Account.ID);
  return out;
}

std::vector<std::string> FolderIDs(const std::vector<model::Folder>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.ID);
  return out;
}

TEST(MailboxSidebar, OrdersAccountsHidesFoldersAndCountsEveryInboxOnTheBadge) {
  MailWorld w;
  w.AddAccount("a3", "three@example.com");
  // a1: an inbox the user hid, a label and the Snoozed folder.
  w.Folder("in1", "inbox");
  w.Folder("lab1", "custom", "a1", "Receipts");
  w.Folder("snz1", "custom", "a1", "Snoozed");
  w.Folder("tr1", "trash");
  w.Exec("UPDATE accounts SET snoozed_folder_provider_id = 'p-snz1' WHERE id = 'a1'");
  // a2: an inbox with one unread thread; a3 has no folders.
  w.Folder("in2", "inbox", "a2");
  w.Thread("t1");
  w.Thread("t2");
  w.Thread("t3", "a2");
  w.Message({.id = "m1", .thread = "t1", .date = "09:00", .folders = {"in1"}, .unread = true});
  // Unread in the inbox and in the trash: counts for the trash only.
  w.Message(
      {.id = "m2", .thread = "t2", .date = "09:05", .folders = {"in1", "tr1"}, .unread = true});
  w.Message({.id = "m3",
             .thread = "t3",
             .date = "09:10",
             .folders = {"in2"},
             .unread = true,
             .account = "a2"});
  repo::Settings settings(w.db());
  // A removed account named, a2 not named: a2 comes last.
  ASSERT_TRUE(settings.Set(Bg(), "account_order", R"(["a3", "gone", "a1"])"));
  ASSERT_TRUE(settings.Set(Bg(), "hidden_folders:a1", R"([" in1 "])"));

  auto ro = ReadOnly(w);
  std::vector<int> badges;
  Mailbox mailbox(*ro, nullptr, [&](int n) { badges.push_back(n); });
  auto data = mailbox.Sidebar();
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(IDs(*data), (std::vector<std::string>{"a3", "a1", "a2"}));
  EXPECT_EQ(data->AllInboxesUnread, 2);  // the hidden inbox's m1 and a2's m3
  EXPECT_EQ(badges, (std::vector<int>{2}));
  EXPECT_TRUE(data->Accounts[0].Folders.empty());
  EXPECT_EQ(FolderIDs(data->Accounts[1].Folders), (std::vector<std::string>{"tr1", "lab1"}));
  EXPECT_EQ(data->Accounts[1].Folders[0].UnreadCount, 1);

  // The account without folders is an empty list in JSON, never null.
  nlohmann::ordered_json j = *data;
  EXPECT_EQ(j["all_inboxes_unread"], 2);
  EXPECT_EQ(j["accounts"][0]["account"]["id"], "a3");
  EXPECT_EQ(j["accounts"][0]["folders"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["accounts"][1]["folders"][0]["unread_count"], 1);

  // Folders lists everything, the hidden inbox and Snoozed included.
  auto all = mailbox.Folders("a1");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(FolderIDs(*all), (std::vector<std::string>{"in1", "tr1", "lab1", "snz1"}));
  EXPECT_EQ((*all)[0].UnreadCount, 1);
}

TEST(MailboxSidebar, NoAccountsClearsTheBadge) {
  MailWorld w;
  w.Exec("DELETE FROM accounts");
  auto ro = ReadOnly(w);
  std::vector<int> badges;
  Mailbox mailbox(*ro, nullptr, [&](int n) { badges.push_back(n); });
  auto data = mailbox.Sidebar();
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(nlohmann::ordered_json(*data).dump(), R"({"all_inboxes_unread":0,"accounts":[]})");
  EXPECT_EQ(badges, (std::vector<int>{0}));
}

TEST(MailboxSidebar, AStoredListThatIsNotJSONFailsBeforeTheBadge) {
  for (const char* key : {"account_order", "hidden_folders:a2"}) {
    MailWorld w;
    ASSERT_TRUE(repo::Settings(w.db()).Set(Bg(), key, "a1,a2"));
    auto ro = ReadOnly(w);
    int badges = 0;
    Mailbox mailbox(*ro, nullptr, [&](int) { ++badges; });
    EXPECT_FALSE(mailbox.Sidebar()) << key;
    EXPECT_EQ(badges, 0) << key;
  }
}

TEST(MailboxSidebar, ApplyAccountOrder) {
  auto accounts = [](std::vector<std::string> ids) {
    std::vector<model::Account> out;
    for (auto& id : ids) out.push_back({.ID = id});
    return out;
  };
  auto ids = [](const std::vector<model::Account>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.ID);
    return out;
  };
  struct Case {
    std::vector<std::string> stored, order, want;
  } cases[] = {
      {{"a", "b", "c"}, {}, {"a", "b", "c"}},
      {{"a"}, {"x", "a"}, {"a"}},
      {{"a", "b", "c"}, {"c", "a"}, {"c", "a", "b"}},
      {{"a", "b", "c"}, {"x", "b", "b"}, {"b", "a", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(applyAccountOrder(accounts(c.stored), c.order)), c.want);
  }
}

}  // namespace
}  // namespace varlo::service
