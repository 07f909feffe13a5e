/*
 * Checks the table of bound methods from the caller's side: which names it offers, how it decodes
 * JSON arguments and what text it answers. The name test needs no services, since rows exist for
 * null ones too. The other tests build a World, which puts real services over a small mail
 * database and sends calls through a registry, so a call passes through argument decoding, the
 * service and result encoding. Answers are compared as text, or parsed where only some fields
 * matter.
 */
#include "bindings.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/repo/mailworld_testutil.h"
#include "internal/repo/threads.h"
#include "internal/service/accounts/contacts.h"
#include "internal/service/reading/sidebar.h"
#include "internal/service/reading/threads.h"
#include "internal/service/settings/settings.h"

namespace varlo::desktop {
namespace {

using repo::testing::Bg;

// The page's call table is checked against this list at its build; a
// method added to or dropped from a service changes both.
const std::vector<std::string> kBound = {
    "Accounts.AddFastmail",
    "Accounts.AddGmail",
    "Accounts.AddGmailAppPassword",
    "Accounts.AddImap",
    "Accounts.AddOutlook",
    "Accounts.BeginRemoval",
    "Accounts.CancelSignIn",
    "Accounts.DetectImap",
    "Accounts.GmailSecurityStatus",
    "Accounts.List",
    "Accounts.Reconnect",
    "Accounts.ReconnectImap",
    "Accounts.RemovalStatus",
    "Accounts.RemovalStatuses",
    "Accounts.Remove",
    "Accounts.RevokeGoogleGrant",
    "Actions.Archive",
    "Actions.DebugLog",
    "Actions.EmptySpam",
    "Actions.LogMove",
    "Actions.MarkAllRead",
    "Actions.MarkRead",
    "Actions.MarkUnread",
    "Actions.Move",
    "Actions.Snooze",
    "Actions.Trash",
    "Actions.Undo",
    "Actions.Unsnooze",
    "Agents.AgentAccessEnabled",
    "Agents.AgentAccessLevel",
    "Agents.AgentAccessLevels",
    "Agents.AgentActivity",
    "Agents.AgentSendsToday",
    "Agents.AgentSkillStatuses",
    "Agents.ClearAgentActivity",
    "Agents.CommandLineToolStatus",
    "Agents.CopyAgentSkill",
    "Agents.InstallAgentSkill",
    "Agents.InstallCommandLineTool",
    "Agents.RefreshAgentSkills",
    "Agents.RemoveAgentSkill",
    "Agents.SetAgentAccessEnabled",
    "Agents.SetAgentAccessLevel",
    "Attachments.CopyToClipboard",
    "Attachments.DataURI",
    "Attachments.Download",
    "Attachments.OpenAttachment",
    "Attachments.OpenInFinder",
    "Attachments.SaveAllAsZip",
    "Attachments.SaveAllToFolder",
    "Attachments.SaveAs",
    "Compose.AddAttachment",
    "Compose.CopyAttachmentToClipboard",
    "Compose.Discard",
    "Compose.DiscardDraftMessage",
    "Compose.GetDraft",
    "Compose.ListOutbox",
    "Compose.MaxAttachmentBytes",
    "Compose.OpenAttachment",
    "Compose.OpenDraftMessage",
    "Compose.OpenDraftThread",
    "Compose.PushDraft",
    "Compose.RemoveAttachment",
    "Compose.RetrySend",
    "Compose.SaveAttachmentAs",
    "Compose.SaveDraft",
    "Compose.Send",
    "Compose.SendNow",
    "Compose.SetDraftAccount",
    "Compose.StartDraft",
    "Compose.StartForward",
    "Compose.StartReply",
    "Compose.UndoSend",
    "Contacts.Hide",
    "Contacts.Save",
    "Contacts.Suggest",
    "DesktopSearch.Local",
    "DesktopSearch.LocalCount",
    "DesktopSearch.ServerEnabled",
    "Mailbox.Folders",
    "Mailbox.Sidebar",
    "Meetings.Respond",
    "Network.AckErrors",
    "Network.ActivitySnapshot",
    "Network.ClearErrors",
    "Network.GetNetworkConfig",
    "Network.RefreshAll",
    "Network.SetNetworkConfig",
    "Network.TestSSHConnection",
    "Print.ChoosePDFPath",
    "Print.Document",
    "Print.ExportPDF",
    "Print.ReportExportFailure",
    "RemoteSearch.AwaitAction",
    "RemoteSearch.Cutoff",
    "RemoteSearch.EndSearch",
    "RemoteSearch.Page",
    "RemoteSearch.TakeLocal",
    "RemoteSearch.TakeLocalAndAct",
    "Settings.AccountOrder",
    "Settings.AllowImagesFrom",
    "Settings.GetAccountSignature",
    "Settings.GetSignature",
    "Settings.HiddenFolderIDs",
    "Settings.Hour12",
    "Settings.IsImageSenderAllowed",
    "Settings.ListAllowedImageSenders",
    "Settings.ListFromAccountRules",
    "Settings.NotificationsEnabled",
    "Settings.OpenExternalURL",
    "Settings.PollIntervalSeconds",
    "Settings.RemoteImagesAlwaysLoad",
    "Settings.RemoveAllowedImageSender",
    "Settings.RemoveFromAccountRule",
    "Settings.SetAccountOrder",
    "Settings.SetFolderShown",
    "Settings.SetFromAccountRule",
    "Settings.SetNotificationsEnabled",
    "Settings.SetPollIntervalSeconds",
    "Settings.SetRemoteImagesAlwaysLoad",
    "Settings.SetSharedSignature",
    "Settings.SetSharedSignatureEnabled",
    "Settings.SetSignature",
    "Settings.SetTheme",
    "Settings.SetTimeFormat",
    "Settings.SharedSignature",
    "Settings.SharedSignatureEnabled",
    "Settings.SystemHourCycle",
    "Settings.Theme",
    "Settings.TimeFormat",
    "Threads.FetchMessageBody",
    "Threads.FetchRemoteImage",
    "Threads.Get",
    "Threads.List",
    "Threads.ListSnoozed",
    "Threads.MarkRead",
    "Updates.GetUpdateStatus",
    "Updates.OpenDownloadPage",
};

// The comparison covers order as well as content, so a name missing from either side or put in the
// wrong place fails. kBound is kept in alphabetical order, while BindServices groups its rows by
// service.
TEST(BindingsTest, BindsEveryMethodOfTheFifteenServicesOnce) {
  // All service pointers are null here, which is enough because listing names does not run a
  // handler.
  shell::Registry r(BindServices({}));
  EXPECT_EQ(r.Names(), kBound);
  EXPECT_EQ(kBound.size(), 137u);
}

// A few real services over a small mail world: the rows decode the page's
// arguments as the services' records read them and answer their JSON.
struct World {
  // Members are built in the order they are declared and destroyed in reverse. The mail world must
  // stay first, as the services below are constructed from its database, and the registry last, as
  // its handlers hold plain pointers to those services.
  repo::testing::MailWorld w;
  service::Settings settings{w.db(), nullptr, nullptr};
  service::Mailbox mailbox{w.db(), nullptr, [](int) {}};
  service::Threads threads{w.db(), w.db(), nullptr, nullptr, nullptr};
  service::Contacts contacts{w.db(), nullptr};
  // Four services are bound and the other pointers stay null. Calling a row of one of the others
  // gives "not available", which differs from the "unknown method" answer for a name that has no
  // row at all.
  shell::Registry registry{BindServices(
      {.Mailbox = &mailbox, .Threads = &threads, .Contacts = &contacts, .Settings = &settings})};

  // Sets up one unread message m1 in thread t1, filed in the inbox folder in1. The tests below
  // rely on exactly these ids and on there being a single unread message. The account a1 that they
  // also expect is not added here but comes with the mail world.
  World() {
    w.Folder("in1", "inbox");
    w.Thread("t1");
    w.Message({.id = "m1", .thread = "t1", .date = "10:00", .folders = {"in1"}, .unread = true});
    // Runs after the message is stored, so that the recomputed thread takes m1 into account.
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(repo::Threads(w.db()).Recompute(Bg(), "t1"));
  }
  // The answer, or "error: " and the error's text.
  std::string Call(std::string_view method, std::string_view args) {
    auto got = registry.Call(method, args);
    return got ? *got : "error: " + got.error().text();
  }
};

// The cases share one World and run from top to bottom, so a getter row sees what the setter rows
// above it stored. Moving a row can therefore change the answer of a later one: the poll interval
// reads 120 after the first setter and 600 after the second.
TEST(BindingsTest, DecodesArgumentsAndAnswersAsTheServicesDo) {
  World w;
  struct Case {
    std::string method, args, want;
  };
  // An error's form shows which step refused the call. The interval 30 decodes well and is refused
  // by the service, so its text has no prefix, while "60", 60.5 and 4294967296 fail in decoding
  // and carry the method's name and the argument's number. The order ["b"," a ","b"] reads back as
  // ["b","a"]: the spaces are trimmed and the second b is dropped. The later [null] stores an
  // empty list, which reads back as [] and not as null.
  const Case cases[] = {
      // Results: nothing is null, a value is its JSON, a service's error
      // keeps its text.
      {"Settings.SetPollIntervalSeconds", "[120]", "null"},
      {"Settings.PollIntervalSeconds", "[]", "120"},
      {"Settings.SetPollIntervalSeconds", "[600.0]", "null"},
      {"Settings.PollIntervalSeconds", "[]", "600"},
      {"Settings.SetPollIntervalSeconds", "[30]",
       "error: poll interval must be between 60 and 3600 seconds"},
      {"Settings.SetAccountOrder", R"([["b"," a ","b"]])", "null"},
      {"Settings.AccountOrder", "[]", R"(["b","a"])"},
      {"Settings.SetTheme", R"(["dark"])", "null"},
      {"Settings.Theme", "[]", R"("dark")"},
      {"Settings.ListAllowedImageSenders", "[]", "[]"},
      {"Threads.Get", R"(["nope"])", "error: sql: no rows in result set"},
      {"Threads.List", R"([{"folder_id":"in9"}])", "[]"},
      {"Contacts.Suggest", R"(["a1","",3])", "[]"},
      // A null argument is the type's empty value.
      {"Settings.SetAccountOrder", "[null]", "null"},
      {"Settings.AccountOrder", "[]", "[]"},
      // Wrong JSON types, named by method and argument.
      {"Settings.SetPollIntervalSeconds", R"(["60"])",
       "error: Settings.SetPollIntervalSeconds: argument 1: expected a whole number, got string"},
      {"Settings.SetPollIntervalSeconds", "[60.5]",
       "error: Settings.SetPollIntervalSeconds: argument 1: 60.5 is not a whole number in range"},
      {"Settings.SetPollIntervalSeconds", "[4294967296]",
       "error: Settings.SetPollIntervalSeconds: argument 1: 4294967296 is out of range"},
      {"Settings.SetTheme", "[true]",
       "error: Settings.SetTheme: argument 1: expected a string, got boolean"},
      {"Settings.SetAccountOrder", R"(["a"])",
       "error: Settings.SetAccountOrder: argument 1: expected an array, got string"},
      {"Settings.SetAccountOrder", "[[1]]",
       "error: Settings.SetAccountOrder: argument 1: json: type must be string, but is number"},
      {"Settings.SetFolderShown", R"(["a1","in1","yes"])",
       "error: Settings.SetFolderShown: argument 3: expected a boolean, got string"},
      {"Contacts.Save", R"(["a1"])",
       "error: Contacts.Save: argument 1: expected an object, got string"},
      {"Threads.List", R"([{"folder_id":7}])",
       "error: Threads.List: argument 1: json: type must be string, but is number"},
      {"Threads.Get", "[]", "error: Threads.Get: expected 1 argument, got 0"},
      // Services not bound here, and the program object's hooks.
      {"Network.RefreshAll", "[]", "error: Network.RefreshAll: not available"},
      {"App.Startup", "[]", R"(error: unknown method "App.Startup")"},
      {"Search.Local", "[{}]", R"(error: unknown method "Search.Local")"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the method and arguments printed
  // with it tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(w.Call(c.method, c.args), c.want) << c.method << c.args;
}

// Follows the one message of the World through list, sidebar and detail, then marks it read. The
// answers are parsed and only chosen fields compared, so a new field in a record does not break
// this test.
TEST(BindingsTest, ListsAndReadsThreadsInTheirJSONForm) {
  World w;
  auto list = nlohmann::ordered_json::parse(w.Call("Threads.List", R"([{"folder_id":"in1"}])"));
  // Stops the test here if the list is empty, since the lines below read list[0].
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["id"], "t1");
  // Only the presence of a cursor is checked, so its format may change freely. The get call throws
  // if the field is not a string.
  EXPECT_FALSE(list[0]["cursor"].get<std::string>().empty());

  // This has to run before Threads.MarkRead below: the count of 1 is m1, which is still unread at
  // this point.
  auto sidebar = nlohmann::ordered_json::parse(w.Call("Mailbox.Sidebar", "[]"));
  EXPECT_EQ(sidebar["all_inboxes_unread"], 1);
  EXPECT_EQ(sidebar["accounts"][0]["account"]["id"], "a1");

  // Threads.Get answers the thread together with its messages, each wrapped in an entry whose
  // "message" key holds the record itself.
  auto detail = nlohmann::ordered_json::parse(w.Call("Threads.Get", R"(["t1"])"));
  EXPECT_EQ(detail["thread"]["id"], "t1");
  EXPECT_EQ(detail["messages"][0]["message"]["id"], "m1");
  // A null answer says only that the call reported no failure, so the next line looks for the
  // effect.
  EXPECT_EQ(w.Call("Threads.MarkRead", R"(["t1"])"), "null");
  // Reads the column straight from the database, so the check does not depend on another service
  // method reporting the change.
  EXPECT_EQ(w.w.Int("SELECT unread FROM messages WHERE id = 'm1'"), 0);
}

}  // namespace
}  // namespace varlo::desktop
