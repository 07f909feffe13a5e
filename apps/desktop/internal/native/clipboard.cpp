/*
 * Offers one file on the clipboard in two text forms made from its file URI. The caller's thread
 * checks the path and builds the URI, then hands the GTK calls to the GTK thread and waits for the
 * outcome. No text is handed over at that point: GTK keeps a pointer to the URI and calls
 * ServeFile when a program asks for the contents, until ForgetFile frees it.
 */
#include "internal/native/clipboard.h"

#include <gtk/gtk.h>

#include <memory>

#include "internal/base/format.h"
#include "internal/native/gtk_thread.h"

namespace varlo::native {

namespace {

// Set as info in the target table and handed back to ServeFile, which picks the text form by it.
enum Target : guint { kURIList, kGnomeCopiedFiles };

void ServeFile(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto& uri = *static_cast<std::string*>(data);
  // text/uri-list lines end in CRLF (RFC 2483); GNOME's list is the verb,
  // then one URI a line.
  std::string text = info == kGnomeCopiedFiles ? "copy\n" + uri : uri + "\r\n";
  // The 8 is the number of bits per unit. GTK copies the bytes, so text may go away on return.
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

void ForgetFile(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

base::Status copyFileToClipboard(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return base::Error::New(base::Sprintf("clipboard: %q is not a full path", path));
  }
  // Percent-encodes the path; the returned string is owned here and freed once it is copied.
  gchar* raw = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (raw == nullptr)
    return base::Error::New(base::Sprintf("clipboard: %q is not a full path", path));
  std::string uri(raw);
  g_free(raw);

  enum Outcome { kNoDisplay, kRefused, kSet };
  // Shared with the posted work, which may still be running after the wait has timed out and this
  // function has returned.
  auto outcome = std::make_shared<Outcome>(kNoDisplay);
  bool ran = RunOnGtkThread(
      [uri, outcome] {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return;
        *outcome = kRefused;
        static const GtkTargetEntry targets[] = {
            {const_cast<gchar*>("text/uri-list"), 0, kURIList},
            {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGnomeCopiedFiles},
        };
        GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_clear(clipboard);
        auto* held = new std::string(uri);
        if (!gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), ServeFile,
                                         ForgetFile, held)) {
          // GTK ignores both callbacks when setting fails, so ForgetFile will not run and the
          // string is freed here.
          delete held;
          return;
        }
        // A clipboard manager may keep it after the program ends.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        *outcome = kSet;
      },
      kClipboardWait);
  // Checked before the outcome is read: after a timeout the GTK thread may still be writing it.
  if (!ran) return base::Error::New("clipboard: the desktop did not answer");
  if (*outcome == kNoDisplay) return base::Error::New("clipboard: no display");
  if (*outcome == kRefused) return base::Error::New("clipboard: the desktop refused the file");
  return base::Ok();
}

}  // namespace varlo::native
