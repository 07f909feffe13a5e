// The native dialogs the bound services show: choosing where to save a
// file, choosing a folder, and a message box. The desktop shell supplies the
// GTK implementation; tests and the shell's HTTP test mode answer from a
// script (ScriptedDialogs), so every service that asks the user can run
// without a screen.
//
// A cancelled dialog is not an error: it answers an empty path.
//
// Thread-safety: implementations are called from worker threads, several
// at once; each call blocks until the user (or the script) answers or `ctx`
// ends. ScriptedDialogs is safe for concurrent use.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varlo::service {

// One entry of a dialog's file-type list: "PDF document" with "*.pdf".
struct FileFilter {
  std::string DisplayName;
  std::string Pattern;  // one glob, or several separated by ";"

  bool operator==(const FileFilter&) const = default;
};

struct SaveDialogOptions {
  std::string Title;
  std::string DefaultFilename;
  std::string DefaultDirectory;  // "" for the toolkit's choice
  std::vector<FileFilter> Filters;
  bool ShowHiddenFiles = false;
  bool CanCreateDirectories = false;
  bool TreatPackagesAsDirectories = false;

  bool operator==(const SaveDialogOptions&) const = default;
};

struct FolderDialogOptions {
  std::string Title;
  std::string DefaultDirectory;  // "" for the toolkit's choice
  bool ShowHiddenFiles = false;
  bool CanCreateDirectories = false;
  bool ResolvesAliases = false;
  bool TreatPackagesAsDirectories = false;

  bool operator==(const FolderDialogOptions&) const = default;
};

enum class MessageKind { kInfo, kWarning, kError, kQuestion };

struct MessageDialogOptions {
  MessageKind Kind = MessageKind::kInfo;
  std::string Title;
  std::string Message;

  bool operator==(const MessageDialogOptions&) const = default;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path, or "" when the user cancelled. Errors are the
  // toolkit's (or the end of `ctx`).
  virtual base::Result<std::string> SaveFile(const base::Context& ctx,
                                             const SaveDialogOptions& opts) = 0;
  // The chosen folder, or "" when the user cancelled.
  virtual base::Result<std::string> ChooseFolder(const base::Context& ctx,
                                                 const FolderDialogOptions& opts) = 0;
  // Returns once the user has dismissed the box.
  virtual base::Status ShowMessage(const base::Context& ctx, const MessageDialogOptions& opts) = 0;
};

// The shell's dialogs, or none while there is no window (services then
// behave as the Parts say for "no shell context").
using DialogsFn = std::function<std::shared_ptr<Dialogs>()>;

// Answers dialogs from a queue, in order, and records what was asked. An
// answer is a path, a cancel, or an error; asking with the queue empty, or
// with an answer meant for another kind of dialog, fails with "dialogs: no
// scripted answer for %s dialog" (the kind: "save", "folder", "message").
class ScriptedDialogs : public Dialogs {
 public:
  struct Answer {
    std::string Kind;   // "save", "folder" or "message"
    std::string Path;   // "" cancels a save or folder dialog
    std::string Error;  // when set, the dialog fails with this text
  };

  void Push(Answer a);
  // Shorthands: a chosen path, a cancel, a failure.
  void AnswerSave(std::string path) { Push({"save", std::move(path), ""}); }
  void AnswerFolder(std::string path) { Push({"folder", std::move(path), ""}); }
  void AnswerMessage() { Push({"message", "", ""}); }
  void Fail(std::string kind, std::string error) { Push({std::move(kind), "", std::move(error)}); }

  base::Result<std::string> SaveFile(const base::Context& ctx,
                                     const SaveDialogOptions& opts) override;
  base::Result<std::string> ChooseFolder(const base::Context& ctx,
                                         const FolderDialogOptions& opts) override;
  base::Status ShowMessage(const base::Context& ctx, const MessageDialogOptions& opts) override;

  // What was asked so far, in order.
  std::vector<SaveDialogOptions> Saves();
  std::vector<FolderDialogOptions> Folders();
  std::vector<MessageDialogOptions> Messages();
  // Answers not yet used.
  size_t Pending();

 private:
  base::Result<Answer> Next(std::string_view kind);

  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<SaveDialogOptions> saves_;
  std::vector<FolderDialogOptions> folders_;
  std::vector<MessageDialogOptions> messages_;
};

// Reads a script for ScriptedDialogs: a JSON array of objects with "kind"
// ("save", "folder" or "message"), and optionally "path" and "error", e.g.
// [{"kind":"save","path":"/tmp/a.pdf"},{"kind":"folder","path":""}].
// Errors: "dialogs: script: %w" for text that is not such an array.
base::Result<std::shared_ptr<ScriptedDialogs>> ScriptedDialogsFromJSON(std::string_view text);

}  // namespace varlo::service
