#include "internal/native/print.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/native/gtk_thread.h"

namespace varlo::native {

namespace {

// What a printer hands back to its caller. The outcome starts as "not
// loaded", so a signal never carries an unset value.
struct PrintResult {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool abandoned = false;  // the caller stopped waiting
  int outcome = kPrintNotLoaded;
};

// Delay between the end of loading and printing, so that images and fonts
// the document carries inline are laid out.
constexpr guint kPresentDelayMs = 300;
constexpr double kPageMarginPoints = 36;
constexpr int kViewHeight = 1000;

// A web context of the printers' own: nothing kept between prints, and every
// network request sent to a proxy that refuses it, so a document that still
// names a remote image cannot reach the network from here.
WebKitWebContext* PrintContext() {
  static WebKitWebContext* context = [] {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           proxy);
    webkit_network_proxy_settings_free(proxy);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return ctx;
  }();
  return context;
}

gboolean FindFilePrinter(GtkPrinter* printer, gpointer data) {
  // The file printer's name is localised ("Print to File"); its backend's
  // type is not.
  GtkPrintBackend* backend = gtk_printer_get_backend(printer);
  if (backend == nullptr || g_strcmp0(G_OBJECT_TYPE_NAME(backend), "GtkPrintBackendFile") != 0) {
    return FALSE;
  }
  *static_cast<std::optional<std::string>*>(data) = gtk_printer_get_name(printer);
  return TRUE;
}

// The name of GTK's print-to-file printer, looked up once.
const std::optional<std::string>& FilePrinterName() {
  static std::optional<std::string> name = [] {
    std::optional<std::string> found;
    gtk_enumerate_printers(FindFilePrinter, &found, nullptr, TRUE);
    return found;
  }();
  return name;
}

GtkWindow* FindParentWindow(GtkWidget* own) {
  GtkWindow* first = nullptr;
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* chosen = nullptr;
  for (GList* l = windows; l != nullptr; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    if (GTK_WIDGET(window) == own || GTK_IS_OFFSCREEN_WINDOW(window) ||
        !gtk_widget_get_visible(GTK_WIDGET(window)) ||
        gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) {
      continue;
    }
    if (gtk_window_is_active(window)) {
      chosen = window;
      break;
    }
    if (first == nullptr) first = window;
  }
  g_list_free(windows);
  return chosen != nullptr ? chosen : first;
}

class VarloPrinter;
// Every printer from its set-up until it retires; GTK thread only.
std::map<VarloPrinter*, std::unique_ptr<VarloPrinter>>& LivePrinters() {
  static auto* live = new std::map<VarloPrinter*, std::unique_ptr<VarloPrinter>>();
  return *live;
}

// One document on its way to the print dialog or a PDF file. It lives on
// the GTK thread only, owned by the live-printer set until it retires.
class VarloPrinter {
 public:
  VarloPrinter(std::string title, std::string save_path, std::shared_ptr<PrintResult> result)
      : jobTitle_(std::move(title)), savePath_(std::move(save_path)), result_(std::move(result)) {}

  ~VarloPrinter() {
    if (present_timer_ != 0) g_source_remove(present_timer_);
    if (op_ != nullptr) {
      g_signal_handlers_disconnect_by_data(op_, this);
      g_object_unref(op_);
    }
    if (webView_ != nullptr) g_signal_handlers_disconnect_by_data(webView_, this);
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  // Set-up: an off-screen view at the page width, loading the document.
  static void Start(const std::string& html, std::string title, std::string save_path,
                    std::shared_ptr<PrintResult> result) {
    {
      std::lock_guard lock(result->mu);
      if (result->abandoned) return;
    }
    auto owned = std::make_unique<VarloPrinter>(std::move(title), std::move(save_path), result);
    VarloPrinter* printer = owned.get();
    LivePrinters().emplace(printer, std::move(owned));
    if (gdk_display_get_default() == nullptr) {
      printer->finishWith(kPrintNotLoaded);
      printer->retire();
      return;
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, FALSE);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", PrintContext(),
                                              "settings", settings, nullptr));
    g_object_unref(settings);
    GtkPaperSize* paper = gtk_paper_size_new(nullptr);
    int width = static_cast<int>(printPageWidth(gtk_paper_size_get_width(paper, GTK_UNIT_POINTS)));
    gtk_paper_size_free(paper);
    gtk_widget_set_size_request(view, width, kViewHeight);
    printer->window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(printer->window_), view);
    gtk_widget_show_all(printer->window_);
    printer->webView_ = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), printer);
    g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), printer);
    webkit_web_view_load_html(printer->webView_, html.c_str(), nullptr);
  }

 private:
  // Only the first outcome counts.
  void finishWith(int outcome) {
    if (released_) return;
    released_ = true;
    std::lock_guard lock(result_->mu);
    result_->outcome = outcome;
    result_->released = true;
    result_->cv.notify_all();
  }

  // Leaves the live set; the printer itself goes on a later turn of the
  // loop, since a signal of its view or operation may be on the stack.
  void retire() {
    if (retired_) return;
    retired_ = true;
    if (present_timer_ != 0) {
      g_source_remove(present_timer_);
      present_timer_ = 0;
    }
    if (in_dialog_) return;  // present() drops it once the dialog returns
    Drop();
  }

  void Drop() {
    auto it = LivePrinters().find(this);
    if (it == LivePrinters().end()) return;
    auto* owned = it->second.release();
    LivePrinters().erase(it);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          delete static_cast<VarloPrinter*>(data);
          return G_SOURCE_REMOVE;
        },
        owned, nullptr);
  }

  bool Abandoned() {
    std::lock_guard lock(result_->mu);
    return result_->abandoned;
  }

  void present() {
    if (Abandoned()) {
      retire();
      return;
    }
    GtkPageSetup* setup = gtk_page_setup_new();
    gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk_page_setup_set_top_margin(setup, kPageMarginPoints, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(setup, kPageMarginPoints, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(setup, kPageMarginPoints, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(setup, kPageMarginPoints, GTK_UNIT_POINTS);
    op_ = webkit_print_operation_new(webView_);
    webkit_print_operation_set_page_setup(op_, setup);
    g_object_unref(setup);
    g_signal_connect(op_, "finished", G_CALLBACK(OnPrintFinished), this);
    g_signal_connect(op_, "failed", G_CALLBACK(OnPrintFailed), this);

    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_orientation(settings, GTK_PAGE_ORIENTATION_PORTRAIT);
    if (!savePath_.empty()) {
      const auto& file_printer = FilePrinterName();
      gchar* uri = g_filename_to_uri(savePath_.c_str(), nullptr, nullptr);
      if (!file_printer || uri == nullptr) {
        g_free(uri);
        g_object_unref(settings);
        finishWith(kPrintNotWritten);
        retire();
        return;
      }
      gtk_print_settings_set_printer(settings, file_printer->c_str());
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
      g_free(uri);
      webkit_print_operation_set_print_settings(op_, settings);
      g_object_unref(settings);
      webkit_print_operation_print(op_);
      return;
    }
    webkit_print_operation_set_print_settings(op_, settings);
    g_object_unref(settings);
    // The caller learns that the dialog is up without waiting for the user.
    finishWith(kPrintDone);
    in_dialog_ = true;
    WebKitPrintOperationResponse response =
        webkit_print_operation_run_dialog(op_, FindParentWindow(window_));
    in_dialog_ = false;
    // A cancelled dialog prints nothing, so no "finished" follows.
    if (response != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) retired_ = true;
    if (retired_) Drop();
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<VarloPrinter*>(data);
    if (event != WEBKIT_LOAD_FINISHED || self->retired_ || self->load_failed_ ||
        self->present_timer_ != 0 || self->op_ != nullptr) {
      return;
    }
    self->present_timer_ = g_timeout_add(kPresentDelayMs, OnPresentTimer, self);
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    auto* self = static_cast<VarloPrinter*>(data);
    self->load_failed_ = true;
    self->finishWith(kPrintNotLoaded);
    self->retire();
    return TRUE;  // no error page
  }

  static gboolean OnPresentTimer(gpointer data) {
    auto* self = static_cast<VarloPrinter*>(data);
    self->present_timer_ = 0;
    self->present();
    return G_SOURCE_REMOVE;
  }

  static void OnPrintFailed(WebKitPrintOperation*, GError*, gpointer data) {
    auto* self = static_cast<VarloPrinter*>(data);
    self->finishWith(kPrintNotWritten);
    self->retire();
  }

  static void OnPrintFinished(WebKitPrintOperation*, gpointer data) {
    auto* self = static_cast<VarloPrinter*>(data);
    if (!self->savePath_.empty()) {
      std::lock_guard lock(self->result_->mu);
      // Nobody will read or remove a file written after its caller left.
      if (self->result_->abandoned) g_unlink(self->savePath_.c_str());
    }
    self->finishWith(kPrintDone);
    self->retire();
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* webView_ = nullptr;
  std::string jobTitle_;
  std::string savePath_;
  std::shared_ptr<PrintResult> result_;
  WebKitPrintOperation* op_ = nullptr;
  guint present_timer_ = 0;
  bool released_ = false;
  bool retired_ = false;
  bool load_failed_ = false;
  bool in_dialog_ = false;
};

}  // namespace

double printPageWidth(double paper_width_points) {
  double width = paper_width_points - 72;
  return width < 200 ? 540 : width;
}

std::size_t livePrinterCount() { return LivePrinters().size(); }

int printHTML(const std::string& html, const std::string& title, const std::string& save_path) {
  auto wait = save_path.empty() ? kPrintDialogWait : kPDFExportWait;
  return printHTMLWithin(html, title, save_path, wait);
}

int printHTMLWithin(const std::string& html, const std::string& title, const std::string& save_path,
                    std::chrono::milliseconds wait) {
  if (OnGtkThread()) return kPrintNotLoaded;
  auto result = std::make_shared<PrintResult>();
  PostToGtkThread(
      [html, title, save_path, result] { VarloPrinter::Start(html, title, save_path, result); });
  std::unique_lock lock(result->mu);
  if (!result->cv.wait_for(lock, wait, [&] { return result->released; })) {
    result->abandoned = true;
    return kPrintNotLoaded;
  }
  return result->outcome;
}

}  // namespace varlo::native
