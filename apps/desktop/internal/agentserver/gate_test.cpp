/*
 * Checks how requests are admitted and their input read, without a socket or a database. A fake
 * account list and level table stand behind a Backend, whose lookups find the account first and
 * then compare its level with the one needed. The gate is driven through a switch the test can
 * change, and parameter decoding through a small sample struct. Throughout, refusals meant for the
 * agent must be agent errors, while other failures must stay plain ones.
 */
#include "internal/agentserver/backend_api.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/db/rows.h"

namespace varlo::agentserver {
namespace {

// One object plays both interfaces. Setting `fail` breaks the account list but not the levels. The
// level "admin" of a3 is deliberately unknown.
struct Fake : AccountLister, AccessLevels {
  std::optional<base::Error> fail;
  base::Result<std::vector<model::Account>> List() override {
    if (fail) return *fail;
    return std::vector<model::Account>{{.ID = "a1", .Email = "Änne@Example.org"},
                                       {.ID = "a2", .Email = "bob@example.org"},
                                       {.ID = "a3", .Email = "cy@example.org"}};
  }
  base::Result<std::map<std::string, std::string>> AgentAccessLevels() override {
    return std::map<std::string, std::string>{{"a1", "act"}, {"a2", "read"}, {"a3", "admin"}};
  }
};

std::string Outcome(const base::Result<model::Account>& r) {
  if (r) return "ok " + r->ID;
  return r.error().text();
}

// Emails match after trimming and without regard to letter case, even for "Ä". Asking for "none"
// succeeds for a3, because rank 0 is enough for rank 0.
TEST(GateTest, AccountsAndLevels) {
  auto fake = std::make_shared<Fake>();
  Backend b{.Accounts = fake, .Access = fake};
  struct Case {
    std::string email, level, want;
  };
  const Case cases[] = {
      {" äNNE@example.ORG\t", "act", "ok a1"},
      {"bob@example.org", "read", "ok a2"},
      {"bob@example.org", "act",
       R"(access_denied: Agents have "Read only" access to bob@example.org, and this command needs "Read and act". Ask the user to change it in Varlo > Settings > AI.)"},
      // An unknown stored level counts as none.
      {"cy@example.org", "read",
       R"(access_denied: Agents have "None" access to cy@example.org, and this command needs "Read only". Ask the user to change it in Varlo > Settings > AI.)"},
      {"cy@example.org", "none", "ok a3"},
      {"  ", "read",
       "invalid_input: Name an account with --account <email>. Run `varlo-cli accounts` to list "
       "them."},
      {" zed@example.org ", "read",
       "not_found: Varlo has no account zed@example.org. Run `varlo-cli accounts` to list them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email + " " + c.level);
    EXPECT_EQ(Outcome(b.accountWithAccess(c.email, c.level)), c.want);
  }
  EXPECT_EQ(Outcome(b.accountByIDWithAccess("a2", "read")), "ok a2");
  // Unlike emails, account IDs must match exactly, so "A2" is not a2.
  EXPECT_EQ(Outcome(b.accountByIDWithAccess("A2", "read")),
            "not_found: That item's account is no longer in Varlo.");

  fake->fail = base::Error::New("database is locked");
  auto failed = b.accountWithAccess("bob@example.org", "read");
  ASSERT_FALSE(failed);
  // A null here means a plain error, which the server answers as "internal" instead of blaming the
  // request.
  EXPECT_EQ(agentapi::AsError(failed.error()), nullptr);
}

TEST(GateTest, GateFollowsTheSwitch) {
  base::Result<bool> state = true;
  // The lambda refers to `state`, so each assignment below changes what the same gate reads on its
  // next call.
  Gate gate = NewGate({[&] { return state; }});
  EXPECT_TRUE(gate(base::Context::Background(), "accounts"));
  state = false;
  auto off = gate(base::Context::Background(), "accounts");
  ASSERT_FALSE(off);
  EXPECT_EQ(agentapi::AsError(off.error())->Code, "agent_access_off");
  state = base::Error::New("settings unreadable");
  auto broken = gate(base::Context::Background(), "accounts");
  ASSERT_FALSE(broken);
  EXPECT_EQ(agentapi::AsError(broken.error()), nullptr);
}

// Only an error that wraps ErrNoRows becomes "not_found"; any other must come back as the same
// error.
TEST(GateTest, NotFoundAs) {
  base::Error missing = notFoundAs(base::Errorf("get attachment: %w", db::ErrNoRows),
                                   "Varlo has no attachment %s.", "at_1");
  EXPECT_EQ(missing.text(), "not_found: Varlo has no attachment at_1.");
  base::Error other = base::Error::New("disk I/O error");
  EXPECT_TRUE(notFoundAs(other, "x").SameAs(other));
}

struct ThreadParams {
  std::string ThreadID;
  bool Full = false;
  // The keys decodeParams accepts. A key read in from_json but absent here would be refused as an
  // unknown option.
  static constexpr std::string_view kParamKeys[] = {"thread_id", "full"};
};
void from_json(const agentapi::Json& j, ThreadParams& p) {
  if (j.contains("thread_id")) p.ThreadID = j.at("thread_id").get<std::string>();
  if (j.contains("full")) p.Full = j.at("full").get<bool>();
}

// Absent, null and empty parameters all leave the defaults in place.
TEST(GateTest, DecodeParams) {
  struct Case {
    std::optional<agentapi::Json> raw;
    std::string want;  // "ok <thread id>" or the error's start
  };
  const std::string prefix = "invalid_input: The command's options could not be read: ";
  const Case cases[] = {
      {std::nullopt, "ok "},
      {agentapi::Json::object(), "ok "},
      {agentapi::Json(nullptr), "ok "},
      {agentapi::Json{{"thread_id", "t1"}, {"full", true}}, "ok t1"},
      {agentapi::Json{{"thread_id", "t1"}, {"limit", 3}}, prefix + R"(unknown option "limit")"},
      {agentapi::Json{{"full", "yes"}}, prefix},
      {agentapi::Json::array({1}), prefix + "they are not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw ? c.raw->dump() : "absent");
    ThreadParams p;
    auto st = decodeParams(c.raw, p);
    std::string got = st ? "ok " + p.ThreadID : st.error().text();
    // Compares only the start, as the text after the prefix for a wrongly typed value comes from
    // the JSON library.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    if (!st) {
      EXPECT_EQ(agentapi::AsError(st.error())->Code, "invalid_input");
    }
  }
}

}  // namespace
}  // namespace varlo::agentserver
