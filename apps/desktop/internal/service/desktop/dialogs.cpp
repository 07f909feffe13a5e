/*
 * Plays a prepared queue of answers back to code that asks for dialogs. The dialog methods record
 * their options, check the context, and only then take the front answer through Next. One mutex
 * guards the queue and the records, but recording and answering lock it separately, so concurrent
 * calls may be answered in another order than they were recorded. ScriptedDialogsFromJSON fills a
 * queue through Push and hands it out only if the whole script is valid.
 */
#include "internal/service/desktop/dialogs.h"

#include <utility>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/jsonfield.h"

namespace varlo::service {

void ScriptedDialogs::Push(Answer a) {
  std::lock_guard l(mu_);
  answers_.push_back(std::move(a));
}

base::Result<ScriptedDialogs::Answer> ScriptedDialogs::Next(std::string_view kind) {
  std::lock_guard l(mu_);
  // The kind is compared before the pop, so a mismatched answer stays at the front and keeps
  // failing other kinds until its own dialog asks.
  if (answers_.empty() || answers_.front().Kind != kind) {
    return base::Errorf("dialogs: no scripted answer for %s dialog", kind);
  }
  Answer a = std::move(answers_.front());
  answers_.pop_front();
  // The answer is already popped, so a scripted failure is used up like a success.
  if (!a.Error.empty()) return base::Error::New(a.Error);
  return a;
}

base::Result<std::string> ScriptedDialogs::SaveFile(const base::Context& ctx,
                                                    const SaveDialogOptions& opts) {
  {
    std::lock_guard l(mu_);
    saves_.push_back(opts);
  }
  // Checked before Next: an ended context leaves the answer queued, though the request stays
  // recorded.
  if (auto err = ctx.Err()) return *err;
  return TRY(Next("save")).Path;
}

base::Result<std::string> ScriptedDialogs::ChooseFolder(const base::Context& ctx,
                                                        const FolderDialogOptions& opts) {
  {
    std::lock_guard l(mu_);
    folders_.push_back(opts);
  }
  if (auto err = ctx.Err()) return *err;
  return TRY(Next("folder")).Path;
}

base::Status ScriptedDialogs::ShowMessage(const base::Context& ctx,
                                          const MessageDialogOptions& opts) {
  {
    std::lock_guard l(mu_);
    messages_.push_back(opts);
  }
  if (auto err = ctx.Err()) return *err;
  TRY(Next("message"));
  return base::Ok();
}

std::vector<SaveDialogOptions> ScriptedDialogs::Saves() {
  std::lock_guard l(mu_);
  return saves_;
}

std::vector<FolderDialogOptions> ScriptedDialogs::Folders() {
  std::lock_guard l(mu_);
  return folders_;
}

std::vector<MessageDialogOptions> ScriptedDialogs::Messages() {
  std::lock_guard l(mu_);
  return messages_;
}

size_t ScriptedDialogs::Pending() {
  std::lock_guard l(mu_);
  return answers_.size();
}

base::Result<std::shared_ptr<ScriptedDialogs>> ScriptedDialogsFromJSON(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Errorf("dialogs: script: %w", parsed.error());
  if (!parsed->is_array()) {
    return base::Errorf("dialogs: script: %w", base::Error::New("not a JSON array"));
  }
  auto out = std::make_shared<ScriptedDialogs>();
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) {
      return base::Errorf("dialogs: script: %w", base::Error::New("entry is not an object"));
    }
    ScriptedDialogs::Answer a;
    // The inner out points at one field of a and hides the result outside the loop. An absent
    // "path" stays empty, which means a cancel.
    for (auto [key, out] : {std::pair{"kind", &a.Kind}, {"path", &a.Path}, {"error", &a.Error}}) {
      if (base::Status read = base::ReadField(entry, key, *out); !read) {
        return base::Errorf("dialogs: script: %w", read.error());
      }
    }
    // Next could never match an unknown kind, and such an entry would block those behind it.
    if (a.Kind != "save" && a.Kind != "folder" && a.Kind != "message") {
      return base::Errorf("dialogs: script: %w", base::Errorf("unknown dialog kind %q", a.Kind));
    }
    out->Push(std::move(a));
  }
  return out;
}

}  // namespace varlo::service
