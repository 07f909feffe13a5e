// The native dialogs of the window: GTK's file choosers and message box,
// shown over the window and answered on the asking worker thread.
//
// Thread-safety: called from worker threads, several at once; each dialog
// is built and answered on the GTK thread, and the caller waits until the
// user answers or its context ends (the dialog is then closed). Calling
// from the GTK thread itself fails at once, since the wait would stop the
// loop that shows the dialog.
#pragma once

#include <functional>

#include "internal/service/desktop/dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace varlo::shell {

class GtkDialogs : public service::Dialogs {
 public:
  // `parent` is called on the GTK thread and may return null.
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  base::Result<std::string> SaveFile(const base::Context& ctx,
                                     const service::SaveDialogOptions& opts) override;
  base::Result<std::string> ChooseFolder(const base::Context& ctx,
                                         const service::FolderDialogOptions& opts) override;
  base::Status ShowMessage(const base::Context& ctx,
                           const service::MessageDialogOptions& opts) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace varlo::shell
