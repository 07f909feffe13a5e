/*
 * Shows GTK dialogs for callers on worker threads. Ask posts the building of the dialog to the GTK
 * thread and blocks the worker until OnResponse stores an answer or the context ends. The two
 * sides share a Pending held by shared pointers, because either may finish first. SaveFile,
 * ChooseFolder and ShowMessage differ only in the dialog they build and in how they read the
 * response.
 */
#include "internal/shell/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/native/gtk_thread.h"

namespace varlo::shell {

namespace {

// One dialog in flight, shared by the waiting worker and the GTK thread.
struct Pending {
  // Guards done, abandoned and answer, which both threads use.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Set when the caller has given up; a dialog not yet built is then never shown.
  bool abandoned = false;
  std::string answer;
  GtkWidget* dialog = nullptr;  // GTK thread only
  // Set before the first post and run on the GTK thread, since it queries the dialog's widgets.
  std::function<std::string(GtkWidget*, int)> read;
};

void OnResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
  // Read while the dialog still exists, and outside the lock.
  std::string answer = (*pending)->read(GTK_WIDGET(dialog), response);
  (*pending)->dialog = nullptr;
  {
    std::lock_guard lock((*pending)->mu);
    (*pending)->answer = std::move(answer);
    (*pending)->done = true;
  }
  (*pending)->cv.notify_all();
  // Comes last: destroying the dialog drops its signal handler, and with it the shared pointer
  // that `data` points to.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// GLib calls this when the handler's closure is released, so the pointer is freed both after an
// answer and after an abandoned dialog.
void DropPending(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); }

// Shows the dialog `build` makes and waits for `read`'s answer to the
// user's response, or for the end of `ctx`.
base::Result<std::string> Ask(const base::Context& ctx, const std::function<GtkWindow*()>& parent,
                              std::function<GtkWidget*(GtkWindow*)> build,
                              std::function<std::string(GtkWidget*, int)> read) {
  // Waiting here on the GTK thread would block the loop that has to show the dialog and deliver
  // its response.
  if (native::OnGtkThread()) return base::Error::New("dialogs: called on the GTK thread");
  TRY(ctx.Check());
  auto pending = std::make_shared<Pending>();
  pending->read = std::move(read);
  // Captures copies, since Ask may already have returned when this runs. The parent is looked up
  // on the GTK thread, and a missing lookup gives a dialog without a parent.
  native::PostToGtkThread([pending, parent, build = std::move(build)] {
    {
      std::lock_guard lock(pending->mu);
      if (pending->abandoned) return;
    }
    GtkWidget* dialog = build(parent ? parent() : nullptr);
    pending->dialog = dialog;
    g_signal_connect_data(dialog, "response", G_CALLBACK(OnResponse),
                          new std::shared_ptr<Pending>(pending), DropPending, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
  });
  // The context may end while the user still looks at the dialog: it is
  // closed then, and the caller gets the context's error.
  auto stop = ctx.AfterFunc([pending] {
    // Taking the lock keeps the wake-up from falling between the waiter's test of the context and
    // its sleep, where it would be lost.
    std::lock_guard lock(pending->mu);
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->done || ctx.Done(); });
  // An answer wins over a context that ended at the same moment.
  if (pending->done) {
    stop.Stop();
    return pending->answer;
  }
  // Set under the lock that the building step takes. Either that step sees it and builds nothing,
  // or it is already past the test and the task posted below closes the dialog.
  pending->abandoned = true;
  lock.unlock();
  native::PostToGtkThread([pending] {
    // Null when the dialog was never built or OnResponse has already destroyed it.
    if (pending->dialog != nullptr) gtk_widget_destroy(pending->dialog);
    pending->dialog = nullptr;
  });
  return *ctx.Err();
}

// Splits each pattern at semicolons and trims spaces. "*.png; *.jpg" has 12 characters: the first
// piece ends at 5, the second runs from 6 to 12 and loses its leading space, and start becomes 13,
// which ends the loop.
void AddFilters(GtkFileChooser* chooser, const std::vector<service::FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.DisplayName.c_str());
    size_t start = 0;
    while (start <= f.Pattern.size()) {
      size_t end = f.Pattern.find(';', start);
      if (end == std::string::npos) end = f.Pattern.size();
      std::string glob = f.Pattern.substr(start, end - start);
      size_t a = glob.find_first_not_of(' ');
      size_t b = glob.find_last_not_of(' ');
      // A piece that is empty or all spaces, as after a trailing semicolon, adds nothing.
      if (a != std::string::npos)
        gtk_file_filter_add_pattern(filter, glob.substr(a, b - a + 1).c_str());
      start = end + 1;
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Cancelling, and closing the window, which GTK also reports as a response, both give an empty
// path rather than an error.
std::string ChosenPath(GtkWidget* dialog, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return "";
  char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  // GTK gives null when the choice has no local file name; g_free accepts null.
  std::string path = name != nullptr ? name : "";
  g_free(name);
  return path;
}

}  // namespace

// The options are captured by value because the building step may run after this call has
// returned.
base::Result<std::string> GtkDialogs::SaveFile(const base::Context& ctx,
                                               const service::SaveDialogOptions& opts) {
  return Ask(
      ctx, parent_,
      [opts](GtkWindow* parent) {
        GtkWidget* d = gtk_file_chooser_dialog_new(
            opts.Title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
            GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(d);
        // GTK asks about an existing file before it reports acceptance, so an accepted path has
        // been confirmed.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_show_hidden(chooser, opts.ShowHiddenFiles);
        if (!opts.DefaultDirectory.empty()) {
          gtk_file_chooser_set_current_folder(chooser, opts.DefaultDirectory.c_str());
        }
        if (!opts.DefaultFilename.empty()) {
          // Fills in a suggested name; the file need not exist.
          gtk_file_chooser_set_current_name(chooser, opts.DefaultFilename.c_str());
        }
        AddFilters(chooser, opts.Filters);
        return d;
      },
      ChosenPath);
}

// Takes the same path through Ask as SaveFile, so an empty result means that no folder was chosen.
base::Result<std::string> GtkDialogs::ChooseFolder(const base::Context& ctx,
                                                   const service::FolderDialogOptions& opts) {
  return Ask(
      ctx, parent_,
      [opts](GtkWindow* parent) {
        GtkWidget* d = gtk_file_chooser_dialog_new(
            opts.Title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
            GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(d);
        gtk_file_chooser_set_show_hidden(chooser, opts.ShowHiddenFiles);
        gtk_file_chooser_set_create_folders(chooser, opts.CanCreateDirectories);
        if (!opts.DefaultDirectory.empty()) {
          gtk_file_chooser_set_current_folder(chooser, opts.DefaultDirectory.c_str());
        }
        return d;
      },
      ChosenPath);
}

base::Status GtkDialogs::ShowMessage(const base::Context& ctx,
                                     const service::MessageDialogOptions& opts) {
  auto answered = Ask(
      ctx, parent_,
      [opts](GtkWindow* parent) {
        // Stands for a kind that matches no case below.
        GtkMessageType type = GTK_MESSAGE_INFO;
        switch (opts.Kind) {
          case service::MessageKind::kInfo:
            type = GTK_MESSAGE_INFO;
            break;
          case service::MessageKind::kWarning:
            type = GTK_MESSAGE_WARNING;
            break;
          case service::MessageKind::kError:
            type = GTK_MESSAGE_ERROR;
            break;
          case service::MessageKind::kQuestion:
            type = GTK_MESSAGE_QUESTION;
            break;
        }
        // The title goes through "%s" because this parameter is a printf format; a '%' in the
        // title would otherwise be read as a conversion.
        GtkWidget* d = gtk_message_dialog_new(
            parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
            GTK_BUTTONS_OK, "%s", opts.Title.c_str());
        if (!opts.Message.empty()) {
          gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s",
                                                   opts.Message.c_str());
        }
        gtk_window_set_title(GTK_WINDOW(d), opts.Title.c_str());
        return d;
      },
      [](GtkWidget*, int) { return std::string(); });
  // The answer is an empty string for any response, so only a failure to ask or an ended context
  // matters here.
  if (!answered) return answered.error();
  return base::Ok();
}

}  // namespace varlo::shell
