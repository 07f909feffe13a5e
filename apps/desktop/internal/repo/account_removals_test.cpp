/*
 * Runs AccountRemovals against a test database, from creating a job to deleting it. The fixture
 * supplies two accounts, and the tests add drafts or overwrite the stored manifest with plain SQL
 * to reach states the class would not write itself. Results are checked both through the class
 * and, for the manifest, as raw column text. The last test drives one job through the phases in
 * order, together with the erasure of its account.
 */
#include "internal/repo/account_removals.h"

#include <gtest/gtest.h>

#include "internal/repo/accounts.h"
#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

// Two distinct times show which call set a timestamp and fix the order List must return.
constexpr std::string_view kT0 = "2024-05-01T10:00:00Z";
constexpr std::string_view kT1 = "2024-05-01T10:05:00Z";

// The accounts differ in what Start copies: a_1 has a keychain reference of its own, a_2 has an
// empty one.
class AccountRemovalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    t_.Exec(
        "INSERT INTO accounts (id, kind, email, keychain_ref) VALUES ('a_1', 'gmail', "
        "'amy@example.com', 'varlo:amy'), ('a_2', 'imap', 'bob@example.com', '')");
  }
  // Must be declared before jobs_, whose initialiser uses its database; members are initialised in
  // declaration order.
  TestDB t_;
  AccountRemovals jobs_ = NewAccountRemovals(t_.db());
};

// The drafts go in as d_b, d_a and must come back sorted. Only drafts are inserted although Start
// reads draft_attachment_owners, so the test relies on the schema to provide the owner rows.
TEST_F(AccountRemovalsTest, StartCreatesTheJobOnceFromTheAccountRow) {
  t_.Exec("INSERT INTO drafts (id, account_id) VALUES ('d_b', 'a_1'), ('d_a', 'a_1')");
  auto job = jobs_.Start(Bg(), "a_1", true, kT0);
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(*job, (AccountRemoval{.AccountID = "a_1",
                                  .KeychainRef = "varlo:amy",
                                  .DraftIDs = {"d_a", "d_b"},
                                  .Phase = "stop_account",
                                  .FailureClass = "",
                                  .RetryCount = 0,
                                  .GoogleRevocationRequested = true,
                                  .CreatedAt = std::string(kT0),
                                  .UpdatedAt = std::string(kT0)}));

  // A second Start (the removal proper, after the recorded intent) gets the
  // recorded job back unchanged.
  auto again = jobs_.Start(Bg(), "a_1", false, kT1);
  ASSERT_TRUE(again);
  // The second call passed false and kT1; equality shows that neither replaced the recorded true
  // and kT0.
  EXPECT_EQ(*again, *job);

  // An empty keychain reference falls back to the account id; no drafts: [].
  auto other = jobs_.Start(Bg(), "a_2", false, kT1);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->KeychainRef, "a_2");
  EXPECT_TRUE(other->DraftIDs.empty());
  // The raw column is checked because an empty list must be stored as a JSON list that decodes
  // again.
  EXPECT_EQ(t_.Text("SELECT draft_ids_json FROM account_removal_jobs WHERE account_id = 'a_2'"),
            "[]");

  auto list = jobs_.List(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].AccountID, "a_1");  // oldest first
  EXPECT_EQ((*list)[1].AccountID, "a_2");
}

TEST_F(AccountRemovalsTest, StartWithoutAnAccountCreatesNothing) {
  auto job = jobs_.Start(Bg(), "a_gone", false, kT0);
  ASSERT_FALSE(job);
  // Start treats the missing job as normal, so this error comes from its lookup of the account
  // row.
  EXPECT_TRUE(base::Is(job.error(), db::ErrNoRows));
  EXPECT_EQ(jobs_.Active(Bg(), "a_gone").value(), false);
  EXPECT_TRUE(base::Is(jobs_.Get(Bg(), "a_gone").error(), db::ErrNoRows));
}

TEST_F(AccountRemovalsTest, CaptureDraftIDsMergesOwnersIntoTheManifest) {
  t_.Exec("INSERT INTO drafts (id, account_id) VALUES ('d_2', 'a_1')");
  ASSERT_TRUE(jobs_.Start(Bg(), "a_1", false, kT0));
  // A draft written after the job started, one whose owner row is gone, and
  // one of another account.
  t_.Exec("INSERT INTO drafts (id, account_id) VALUES ('d_1', 'a_1'), ('d_9', 'a_2')");
  // Unsorted, with a duplicate, and with d_3, which has no draft. a_1 has the only job here, so no
  // WHERE is needed.
  t_.Exec("UPDATE account_removal_jobs SET draft_ids_json = '[\"d_3\",\"d_2\",\"d_3\"]'");

  const std::vector<std::string> want = {"d_1", "d_2", "d_3"};
  // The stored d_3, d_2, d_3 joined with the owners d_1 and d_2 gives three ids; d_9 belongs to
  // a_2 and stays out.
  EXPECT_EQ(jobs_.CaptureDraftIDs(Bg(), "a_1").value(), want);
  EXPECT_EQ(jobs_.Get(Bg(), "a_1")->DraftIDs, want);
  EXPECT_EQ(t_.Text("SELECT draft_ids_json FROM account_removal_jobs"), R"(["d_1","d_2","d_3"])");
  EXPECT_EQ(jobs_.CaptureDraftIDs(Bg(), "a_1").value(), want);  // repeatable

  // Valid JSON, but an object where a list of strings is expected.
  t_.Exec("UPDATE account_removal_jobs SET draft_ids_json = '{\"d_1\":1}'");
  auto bad = jobs_.CaptureDraftIDs(Bg(), "a_1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("decode Account removal Draft manifest: "));
  auto list = jobs_.List(Bg());
  // The single damaged row makes the whole listing fail.
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().text().starts_with("decode Account removal Draft manifest: "));
}

TEST_F(AccountRemovalsTest, UpdatesOfAMissingJobAreReported) {
  auto capture = jobs_.CaptureDraftIDs(Bg(), "a_1");
  ASSERT_FALSE(capture);
  EXPECT_TRUE(base::Is(capture.error(), db::ErrNoRows));
  // Both updates share one row check, so both must give the same text for zero rows.
  for (auto st : {jobs_.Advance(Bg(), "a_1", kAccountRemovalFilesystem, kT1),
                  jobs_.RecordFailure(Bg(), "a_1", "class=network", kT1)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "account removal job update affected 0 rows");
  }
  // Unlike the updates, deleting a missing job succeeds.
  EXPECT_TRUE(jobs_.Complete(Bg(), "a_1"));
}

// The phases as the removal service drives them, with failures and a
// crash-style repeat of the database phase.
TEST_F(AccountRemovalsTest, JobMovesThroughItsPhases) {
  Accounts accounts = NewAccounts(t_.db());
  ASSERT_TRUE(jobs_.Start(Bg(), "a_1", false, kT0));
  ASSERT_TRUE(jobs_.CaptureDraftIDs(Bg(), "a_1"));
  ASSERT_TRUE(jobs_.Advance(Bg(), "a_1", kAccountRemovalFilesystem, kT0));

  ASSERT_TRUE(jobs_.RecordFailure(Bg(), "a_1", "class=filesystem", kT0));
  ASSERT_TRUE(jobs_.RecordFailure(Bg(), "a_1", "class=filesystem", kT1));
  auto failed = jobs_.Get(Bg(), "a_1").value();
  // Failures leave the phase alone, so the job still points at the work to repeat.
  EXPECT_EQ(failed.Phase, "filesystem");
  EXPECT_EQ(failed.FailureClass, "class=filesystem");
  EXPECT_EQ(failed.RetryCount, 2);
  // The second failure was recorded at kT1, so the time follows the latest attempt.
  EXPECT_EQ(failed.UpdatedAt, kT1);

  ASSERT_TRUE(jobs_.Advance(Bg(), "a_1", kAccountRemovalDatabase, kT1));
  auto advanced = jobs_.Get(Bg(), "a_1").value();
  EXPECT_EQ(advanced.Phase, "database");
  EXPECT_EQ(advanced.FailureClass, "");
  // The advance cleared the failure class but kept the count of two.
  EXPECT_EQ(advanced.RetryCount, 2);

  ASSERT_TRUE(accounts.Erase(Bg(), "a_1"));
  ASSERT_TRUE(accounts.Erase(Bg(), "a_1"));  // a phase re-run after a crash
  // The job must outlive the account row, or the credential phase could not be resumed.
  EXPECT_EQ(jobs_.Active(Bg(), "a_1").value(), true);
  // Start copied the reference into the job, so it can still be read after the erasure.
  EXPECT_EQ(jobs_.Get(Bg(), "a_1")->KeychainRef, "varlo:amy");  // for the credential phase
  // The id is still reported although the account itself has been erased.
  EXPECT_EQ(accounts.ActiveRemovalIDs(Bg()).value(), std::vector<std::string>{"a_1"});

  ASSERT_TRUE(jobs_.Advance(Bg(), "a_1", kAccountRemovalCredential, kT1));
  ASSERT_TRUE(jobs_.Complete(Bg(), "a_1"));
  // Only Complete ends the job; reaching the credential phase does not.
  EXPECT_EQ(jobs_.Active(Bg(), "a_1").value(), false);
  EXPECT_TRUE(accounts.ReclaimDeletedContent(Bg()));
}

}  // namespace
}  // namespace varlo::repo
