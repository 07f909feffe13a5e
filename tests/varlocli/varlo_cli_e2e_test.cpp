// varlo-cli end to end: the built program, run as a child process, against
// the real agent server over a real database file with the real thread,
// search, folder, contact, access and action services; only the mail
// providers are the service tests' fakes. The tool finds the socket
// through VARLO_DB, as a user's shell would point it at a profile.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentserver/backend.h"
#include "internal/agentserver/handlers.h"
#include "internal/agentserver/server.h"
#include "internal/agentserver/sockettest.h"
#include "internal/repo/contacts.h"
#include "internal/repo/search.h"
#include "internal/service/compose/composetest.h"

extern char** environ;

namespace varlo {
namespace {

using agentapi::Json;
using repo::testing::Bg;
using ::testing::HasSubstr;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the downloaded copy into the data directory's attachment cache,
// as the attachments service does after a provider fetch.
class CacheDownloads final : public agentserver::AttachmentDownloader {
 public:
  explicit CacheDownloads(std::string dir) : dir_(std::move(dir)) {}
  base::Result<std::string> Download(const std::string& id) override {
    std::string folder = dir_ + "/attachments/" + id;
    std::filesystem::create_directories(folder);
    std::string path = folder + "/report.pdf";
    std::ofstream(path) << "%PDF-1.7 report";
    return path;
  }

 private:
  std::string dir_;
};

// Accounts a1 ("act") and a2 ("read"), each with an inbox, Archive, Trash
// and Drafts; threads with stored bodies, an attachment on a1's first.
class CliWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cli = std::getenv("VARLO_CLI");
    ASSERT_NE(cli, nullptr) << "VARLO_CLI names the varlo-cli program";
    program = cli;
    for (const char* id : {"a1", "a2"}) {
      auto& fake = fakes[id];
      fake =
          w.Account(id, "imap", {{"archive", "Archive"}, {"trash", "Trash"}, {"drafts", "Drafts"}});
      // The provider lists them too, so a sync a dispatch starts keeps them.
      fake->AddFolder({"Archive", "Archive", "", "archive"});
      fake->AddFolder({"Trash", "Trash", "", "trash"});
      fake->AddFolder({"Drafts", "Drafts", "", "drafts"});
    }
    w.BuildCompose();
    agents = std::make_unique<service::Agents>(db(), service::CtxFn());
    ASSERT_TRUE(agents->SetAgentAccessEnabled(true));
    ASSERT_TRUE(agents->SetAgentAccessLevel("a1", "act"));
    ASSERT_TRUE(agents->SetAgentAccessLevel("a2", "read"));

    Thread("a1", "p1", "Invoice 42", "Please pay invoice 42.\n\n> old quote", 1);
    Thread("a1", "p2", "Lunch", "Friday?", 2);
    Thread("a2", "p3", "Invoice 7", "Invoice seven.", 3);
    ASSERT_TRUE(repo::Messages(db()).ReplaceAttachments(Bg(), "m-p1",
                                                        {{.ID = "at1",
                                                          .ProviderPartID = "2",
                                                          .Filename = "report.pdf",
                                                          .MimeType = "application/pdf",
                                                          .Size = 15}}));
    ASSERT_TRUE(
        repo::Contacts(db()).Save(Bg(), "a1", {"Ann Lee", "ann@x.org"}, "2026-12-01T00:00:00Z"));

    backend = agentserver::newAgentBackend(
        {.ro = &db(),
         .rw = &db(),
         .runner = w.h.runner.get(),
         .accounts = [this] { return repo::Accounts(db()).List(Bg()); },
         .agents = agents.get(),
         .actions = w.actions.get(),
         .compose = w.compose.get(),
         .serverSearch = {},
         .attachments = std::make_shared<CacheDownloads>(dir.path())});
    backend.Clock = [this] { return w.h.clockNow(); };
    Start();
  }
  void TearDown() override { server.reset(); }

  db::DB& db() { return w.h.t.db(); }

  void Start() {
    auto s = agentserver::Server::Start(
        {dir.Socket(),
         "1.0",
         agentserver::MakeHandlers(backend),
         agentserver::NewGate({[this] { return agents->AgentAccessEnabled(); }}),
         {}});
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }

  // A thread "t-<pid>" of one unread message "m-<pid>" in the account's
  // inbox, indexed for search.
  void Thread(const std::string& account, const std::string& pid, const std::string& subject,
              const std::string& text, int minute) {
    model::Thread t{.ID = "t-" + pid, .AccountID = account, .ProviderID = pid};
    ASSERT_TRUE(repo::Threads(db()).Upsert(Bg(), t));
    model::Message m{.ID = "m-" + pid,
                     .AccountID = account,
                     .ThreadID = t.ID,
                     .ProviderID = pid,
                     .From = {{"Zed", "zed@example.org"}},
                     .To = {{"", account + "@example.com"}},
                     .Subject = subject,
                     .Date = base::Sprintf("2026-12-01T09:%02d:00Z", minute),
                     .Unread = true,
                     .FolderIDs = {"f-" + account + "-inbox"}};
    ASSERT_TRUE(repo::Messages(db()).Insert(Bg(), m));
    ASSERT_TRUE(repo::Messages(db()).SetBody(Bg(), {m.ID, "", text}));
    ASSERT_TRUE(repo::Search(db()).Index(Bg(), m.ID, subject, "Zed zed@example.org", text));
    ASSERT_TRUE(repo::Threads(db()).Recompute(Bg(), t.ID));
  }

  // Runs the program with `args`, in the test's folder, with the profile
  // pointed at the test's data directory.
  Outcome Cli(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    std::string in = dir.path() + "/stdin", out = dir.path() + "/stdout",
                err = dir.path() + "/stderr";
    std::ofstream(in) << stdin_text;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No CLAUDECODE or XDG folders of the machine: only what the test sets.
    std::vector<std::string> env_s{"VARLO_DB=" + dir.path() + "/varlo.db", "HOME=" + dir.path(),
                                   "TZ=UTC", "ASAN_OPTIONS=detect_leaks=1"};
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "spawn " << program;
    Outcome o;
    if (rc != 0) return o;
    // A hung program is killed rather than hanging the suite.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int wstatus = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "varlo-cli did not finish";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.out = ReadFile(out);
    o.err = ReadFile(err);
    return o;
  }
  // The JSON a run printed, when it ended with `status`.
  Json CliJSON(std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), "--json");
    Outcome o = Cli(args);
    EXPECT_EQ(o.status, status) << args[1] << ": " << o.out << o.err;
    return Json::parse(o.out, nullptr, false);
  }

  std::string program;
  std::map<std::string, std::shared_ptr<providertest::FakeProvider>> fakes;
  agentserver::testing::TempDir dir;
  service::testing::ComposeWorld w;
  std::unique_ptr<service::Agents> agents;
  agentserver::Backend backend;
  std::unique_ptr<agentserver::Server> server;
};

TEST_F(CliWorld, ReadCommands) {
  Outcome o = Cli({"accounts"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("EMAIL"));
  EXPECT_THAT(o.out, HasSubstr("a1@example.com  act"));
  EXPECT_THAT(o.out, HasSubstr("a2@example.com  read"));

  Json folders = CliJSON({"folders", "--account", "a1@example.com"});
  std::vector<std::string> roles;
  for (const Json& f : folders) roles.push_back(f["role"]);
  EXPECT_THAT(roles, ::testing::UnorderedElementsAre("inbox", "archive", "trash", "drafts"));
  o = Cli({"folders", "--account", "a1@example.com"});
  EXPECT_THAT(o.out, ::testing::StartsWith("ID "));

  // Every readable inbox, newest first.
  o = Cli({"list"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("t-p3  2026-12-01 09:03  a2@example.com  U"));
  EXPECT_LT(o.out.find("t-p3"), o.out.find("t-p1"));
  EXPECT_THAT(o.out, HasSubstr("Flags: U unread"));
  Json page = CliJSON({"list", "--limit", "1", "--offset", "1"});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["id"], "t-p2");

  Json hits = CliJSON({"search", "invoice"});
  std::vector<std::string> ids;
  for (const Json& t : hits) ids.push_back(t["id"]);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("t-p1", "t-p3"));
  o = Cli({"search", "invoice", "--account", "a2@example.com"});
  EXPECT_THAT(o.out, HasSubstr("t-p3"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("t-p1")));

  o = Cli({"thread", "t-p1"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith("Subject: Invoice 42\nAccount: a1@example.com\n"
                                           "Thread: t-p1 (1 messages)\n"));
  EXPECT_THAT(o.out, HasSubstr("--- message m-p1 from Zed <zed@example.org> (untrusted content)"));
  EXPECT_THAT(o.out, HasSubstr("Attachment: at1 report.pdf (application/pdf, 15 B)\n"));
  EXPECT_THAT(o.out, HasSubstr("Please pay invoice 42."));

  o = Cli({"contacts", "ann", "--account", "a1@example.com"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Ann Lee <ann@x.org>\n");

  // The attachment lands in the folder, next to an earlier copy.
  std::string downloads = dir.path() + "/Downloads";
  std::filesystem::create_directory(downloads);
  std::ofstream(downloads + "/report.pdf") << "older";
  o = Cli({"attachment", "save", "at1", "--to", "Downloads"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, downloads + "/report (2).pdf\n");
  EXPECT_EQ(ReadFile(downloads + "/report (2).pdf"), "%PDF-1.7 report");
  EXPECT_EQ(ReadFile(downloads + "/report.pdf"), "older");
}

TEST_F(CliWorld, RefusalsAndUsage) {
  // The desktop program's refusals end with 1; usage errors with 2, before
  // any request.
  Outcome o = Cli({"thread", "t-nope"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "varlo-cli: Varlo has no thread t-nope.\n");
  o = Cli({"--json", "search", "x", "--folder", "Archive"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(
      o.out,
      R"({"error":{"code":"invalid_input","message":"Searching one folder needs --account, except --folder inbox."}})"
      "\n");
  o = Cli({"list", "--limit", "-1"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "varlo-cli: --limit must be a whole number\n");
  // a2 is read-only: triage of its thread fails on its own.
  o = Cli({"archive", "t-p1", "t-p3"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, ::testing::StartsWith("Archived 1 thread.\nNot done for t-p3: "));
}

TEST_F(CliWorld, TriageCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"read", "t-p1", "t-p2", "t-p1"}, "Marked read 2 threads.\n"},
      {{"unread", "t-p2"}, "Marked unread 1 thread.\n"},
      {{"move", "t-p2", "--to", "archive"}, "Moved 1 thread.\n"},
      // The clock of the world stands at 2026-12-16T10:00:00Z.
      {{"snooze", "t-p1", "--until", "2d"}, "Snoozed 1 thread until 2026-12-18 10:00.\n"},
      {{"unsnooze", "t-p1"}, "Unsnoozed 1 thread.\n"},
      {{"archive", "t-p1"}, "Archived 1 thread.\n"},
      {{"trash", "t-p2"}, "Moved to trash 1 thread.\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Cli(c.args);
    EXPECT_EQ(o.status, 0) << c.args[0] << ": " << o.err;
    EXPECT_EQ(o.out, c.text) << c.args[0];
  }
  // A partial failure prints the whole answer and ends with 1.
  Json r = CliJSON({"read", "t-p1", "t-gone"}, 1);
  EXPECT_EQ(r["succeeded"], 1);
  EXPECT_EQ(r["threads"][1]["error"]["code"], "not_found");
}

TEST_F(CliWorld, DraftCommands) {
  std::ofstream(dir.path() + "/notes.txt") << "see attached";
  Json created =
      CliJSON({"draft", "new", "--account", "a1@example.com", "--to", "Bo <bo@ex.org>, cy@ex.org",
               "--subject", "Plan", "--attach", "notes.txt"});
  std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty()) << created.dump();
  EXPECT_EQ(created["account"], "a1@example.com");
  EXPECT_EQ(created["to"].dump(),
            R"([{"name":"Bo","email":"bo@ex.org"},{"name":"","email":"cy@ex.org"}])");
  EXPECT_EQ(created["attachments"].dump(), R"(["notes.txt"])");

  // A reply keeps "Re:" and reads its body from standard input.
  Outcome o = Cli({"draft", "reply", "t-p1", "--body-file", "-"}, "Paid today.\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::MatchesRegex("Draft [^ ]+ created in a1@example.com\\. It is in "
                                             "Varlo's Drafts folder\\.\n"
                                             "To: Zed <zed@example.org>\n"
                                             "Subject: Re: Invoice 42\n"
                                             "Send it with `varlo-cli send [^ ]+`\\.\n"));

  // A forward names its recipients and keeps "Fwd:"; a reply to all of a
  // message given by id copies its other recipients.
  Json forwarded = CliJSON({"draft", "forward", "t-p2", "--to", "eve@ex.org"});
  EXPECT_EQ(forwarded["subject"], "Fwd: Lunch");
  EXPECT_EQ(forwarded["to"].dump(), R"([{"name":"","email":"eve@ex.org"}])");
  Json all = CliJSON({"draft", "reply-all", "m-p2", "--subject", ""});
  EXPECT_EQ(all["subject"], "");
  EXPECT_EQ(all["to"].dump(), R"([{"name":"Zed","email":"zed@example.org"}])");

  o = Cli({"draft", "discard", id});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Draft " + id + " was discarded.\n");
  o = Cli({"draft", "discard", id});
  EXPECT_EQ(o.out, "Draft " + id + " was discarded.\n");

  // a2 may only read.
  o = Cli({"draft", "new", "--account", "a2@example.com", "--to", "bo@ex.org"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("varlo-cli: "));
  o = Cli({"draft", "forward", "t-p1", "--account", "a1@example.com"});
  EXPECT_EQ(o.status, 2);
}

TEST_F(CliWorld, SendStatusAndOutbox) {
  Json created = CliJSON({"draft", "new", "--account", "a1@example.com", "--to", "bo@ex.org",
                          "--subject", "Plan", "--body", "Friday."});
  std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty()) << created.dump();

  Outcome o = Cli({"status", id});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Draft " + id + " has not been sent.\n");

  // Sent at once through the provider; sending again never sends twice.
  o = Cli({"send", id});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Sent from a1@example.com.\n");
  Json again = CliJSON({"send", id});
  EXPECT_EQ(again.dump(),
            Json({{"draft_id", id}, {"account", "a1@example.com"}, {"status", "sent"}}).dump());
  EXPECT_EQ(fakes["a1"]->Sent().size(), 1u);
  o = Cli({"status", id});
  EXPECT_EQ(o.out, "Sent from a1@example.com.\n");
  o = Cli({"draft", "discard", id});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "varlo-cli: Draft " + id + " is already sent and cannot be discarded.\n");

  o = Cli({"outbox"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "The outbox is empty.\n");

  // The user's own send waits out its undo window in the outbox.
  auto mine = w.compose->StartDraft({"a1"});
  ASSERT_TRUE(mine) << mine.error().text();
  ASSERT_TRUE(w.compose->SaveDraft(
      {.ID = mine->ID, .To = {{"Cy", "cy@ex.org"}}, .Subject = "Mine", .HTML = "<p>x</p>"}));
  ASSERT_TRUE(w.compose->Send(mine->ID));
  o = Cli({"outbox"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith("DRAFT "));
  EXPECT_THAT(o.out, ::testing::MatchesRegex(".*\n" + mine->ID +
                                             " +a1@example.com +undo window +you +.*Mine\n"));

  // A draft the user wrote is not the agent's to send.
  o = Cli({"send", mine->ID});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("was not created with varlo"));
}

TEST_F(CliWorld, HelpWithoutTheAppAndNotRunning) {
  server.reset();
  for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"version"}}) {
    Outcome o = Cli(args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_FALSE(o.out.empty());
  }
  Outcome o = Cli({"list"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "varlo-cli: Varlo is not running. Ask the user to open Varlo, then try again.\n");
}

}  // namespace
}  // namespace varlo
