// GtkDialogs: message boxes and the file chooser as non-modal-to-the-loop
// GTK dialogs answered through their "response" signal, never through a
// nested loop on the UI thread.
#include <gtk/gtk.h>

#include <set>

#include "core/text.h"
#include "platform/ui_dialogs.h"

namespace murvane::platform {

bool FileFilterMatches(const FileFilter& filter, const std::string& name) {
  if (filter.extensions.empty()) {
    return true;
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    return false;
  }
  const std::string ext = ToLower(name.substr(dot + 1));
  for (const auto& e : filter.extensions) {
    if (ext == ToLower(e)) return true;
  }
  return false;
}

// The dialogs still open, so that the destructor can close them.
struct GtkDialogs::open {
  std::set<GtkWidget*> widgets;
};

namespace {

struct pending {
  std::shared_ptr<GtkDialogs::open> open;
  std::function<void(GtkWidget*, int)> respond;
};

GtkWidget* messageWidget(const std::string& title, const std::string& text, bool error) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                        error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                        GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(d), "murvane", "Murvane");
  G_GNUC_END_IGNORE_DEPRECATIONS
  return d;
}

void watch(const std::shared_ptr<GtkDialogs::open>& open, GtkWidget* d,
           std::function<void(GtkWidget*, int)> respond) {
  open->widgets.insert(d);
  auto* p = new pending{open, std::move(respond)};
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* state = static_cast<pending*>(data);
        auto answer = std::move(state->respond);
        state->respond = nullptr;
        if (answer) answer(GTK_WIDGET(dialog), response);
        state->open->widgets.erase(GTK_WIDGET(dialog));
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      p, [](gpointer data, GClosure*) { delete static_cast<pending*>(data); },
      static_cast<GConnectFlags>(0));
}

}  // namespace

GtkDialogs::GtkDialogs() : open_(std::make_shared<open>()) {}

GtkDialogs::~GtkDialogs() { GtkDialogs::closeAll(); }

void GtkDialogs::closeAll() {
  auto widgets = open_->widgets;
  open_->widgets.clear();
  for (GtkWidget* w : widgets) {
    gtk_widget_destroy(w);  // its pending answer (and done) goes with it
  }
}

void GtkDialogs::message(const std::string& title, const std::string& text, bool error,
                         std::function<void()> done) {
  GtkWidget* d = messageWidget(title, text, error);
  watch(open_, d, [done = std::move(done)](GtkWidget*, int) {
    if (done) done();
  });
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

void GtkDialogs::pickFiles(const std::string& title, const std::vector<FileFilter>& filters,
                           std::function<void(std::vector<std::string>)> done) {
  GtkWidget* d =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                  GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  bool first = true;
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    auto* copy = new FileFilter(f);
    gtk_file_filter_add_custom(
        filter, GTK_FILE_FILTER_DISPLAY_NAME,
        [](const GtkFileFilterInfo* info, gpointer data) -> gboolean {
          return info->display_name != nullptr &&
                 FileFilterMatches(*static_cast<FileFilter*>(data), info->display_name);
        },
        copy, [](gpointer data) { delete static_cast<FileFilter*>(data); });
    gtk_file_chooser_add_filter(chooser, filter);
    if (first) gtk_file_chooser_set_filter(chooser, filter);
    first = false;
  }
  watch(open_, d, [done = std::move(done)](GtkWidget* w, int response) {
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(w));
      for (GSList* l = names; l != nullptr; l = l->next) {
        paths.emplace_back(static_cast<char*>(l->data));
        g_free(l->data);
      }
      g_slist_free(names);
    }
    if (done) done(std::move(paths));
  });
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

void RunMessageDialogNested(const std::string& title, const std::string& text, bool error) {
  GtkWidget* d = messageWidget(title, text, error);
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
  (void)gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  // Let the destruction reach the display before the process goes on.
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace murvane::platform
