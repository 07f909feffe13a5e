// The steps of an outbox row whose effect the server keeps (a send, a draft
// upload, a meeting reply). Each step is recorded before the next begins,
// so a restart goes on at the first step not recorded and never repeats one
// the server took: the row is marked sending under a Message-ID chosen
// before the server call, and a row already sending asks the server for
// that Message-ID before anything is made again.
//
// Thread-safety: one outboxDelivery serves every dispatch of the engine; it
// keeps nothing between calls. The step hook is set before the first.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/provider/provider.h"
#include "internal/repo/accounts.h"
#include "internal/repo/outbox.h"

namespace varlo::sync {

// Closes an activity entry with its outcome (OK for success).
using ActivityDoneFunc = std::function<void(const base::Status& outcome)>;
using BeginActivityFunc = std::function<ActivityDoneFunc(const std::string& label)>;

class outboxDelivery {
 public:
  // Called at every point where the program may stop (see Engine::SetStepHook).
  using StepHook = std::function<void(std::string_view point, const repo::OutboxAction& row)>;

  // `outbox`, `accounts` and `clock` must outlive the delivery; `activity`
  // opens the activity entry of a submission.
  outboxDelivery(repo::Outbox& outbox, repo::Accounts& accounts, const base::Clock& clock,
                 BeginActivityFunc activity);

  void setStepHook(StepHook fn) { stepHook_ = std::move(fn); }

  // The start of a row, just before the server call.
  struct attempt {
    std::string messageID;           // the Message-ID to send or upload under
    base::Time date{};               // the Date to build the message with
    std::vector<std::string> found;  // the server's copies of an earlier attempt
    bool gone = false;               // the row was deleted meanwhile: do nothing
  };
  // A row not yet sending is marked so under its Message-ID; a row already
  // sending has its Message-ID looked up in the folder of `folder_role`.
  // `mark` adds what else the attempt is made under (a draft upload's
  // replaced draft and content time).
  base::Result<attempt> begin(const base::Context& ctx, provider::Provider& p,
                              const repo::OutboxAction& row, std::string_view folder_role,
                              repo::SendingMark mark = {});
  // The Date of a row's message: for a row past its first step, or with an
  // upload session, the one recorded when it was marked sending, else now
  // (whole seconds, as the header carries them).
  base::Time messageDate(const repo::OutboxAction& row) const;
  void reached(std::string_view point, const repo::OutboxAction& row) const {
    if (stepHook_) stepHook_(point, row);
  }
  // Records `step` as the row's last step and sets `at` to it. The effect
  // it records has happened, so neither a cancelled context nor a failed
  // write may undo that in memory: the write runs uncancelled, and its
  // failure is logged and the steps go on (a restart then asks the server).
  void recordStep(const repo::OutboxAction& row, std::string_view step, std::string& at);
  // The submission and Sent-copy steps of a row that sends `m`, from the
  // row's step `at` on, advancing it. False when the row is gone (nothing
  // may be sent); an error when the submission failed or a later step was
  // cut off by the context (the row is retried from its recorded step).
  base::Result<bool> deliverSteps(const base::Context& ctx, provider::Provider& p,
                                  const repo::OutboxAction& row, provider::OutgoingMessage& m,
                                  const std::string& label, std::string& at);

 private:
  // One call that submits `m` and files its Sent copy; an upload session the
  // provider opens for it is recorded with the row and resumed from there.
  base::Status sendWhole(const base::Context& ctx, provider::Provider& p,
                         const repo::OutboxAction& row, const provider::OutgoingMessage& m);

  repo::Outbox& outbox_;
  repo::Accounts& accounts_;
  const base::Clock& clock_;
  BeginActivityFunc activity_;
  StepHook stepHook_;
};

}  // namespace varlo::sync
