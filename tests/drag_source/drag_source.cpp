// Test-only: a GTK program that offers what it is given to drag, as a file
// manager or an editor would, from a 200 x 100 window at a place of the
// test's choosing.
//
//   drag_source X Y files  PATH...   "text/uri-list" of the paths, copy, move or link
//   drag_source X Y move   PATH...   the same, move only
//   drag_source X Y uris   URI...    "text/uri-list" of the given lines as they are
//   drag_source X Y text   TEXT      plain text only
//
// It prints "ready" once its window is up, "end" when a drag ended, and
// "deleted PATH" for each path it removed because the destination asked
// for a move to finish with a delete (as a file manager does).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string mode;
std::vector<std::string> items;

std::string uriList() {
  std::string out;
  for (const auto& item : items) {
    if (mode == "uris") {
      out += item;
    } else {
      gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
      if (uri != nullptr) out += uri;
      g_free(uri);
    }
    out += "\r\n";
  }
  return out;
}

void onGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 1) {
    const std::string text = items.empty() ? "" : items[0];
    gtk_selection_data_set_text(data, text.c_str(), static_cast<gint>(text.size()));
    return;
  }
  const std::string list = uriList();
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(list.data()),
                         static_cast<gint>(list.size()));
}

void onDelete(GtkWidget*, GdkDragContext*, gpointer) {
  for (const auto& item : items) {
    if (std::remove(item.c_str()) == 0) std::printf("deleted %s\n", item.c_str());
  }
  std::fflush(stdout);
}

void onEnd(GtkWidget*, GdkDragContext*, gpointer) {
  std::printf("end\n");
  std::fflush(stdout);
}

gboolean onMapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: drag_source X Y files|move|uris|text ITEM...\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  const int x = std::atoi(argv[1]);
  const int y = std::atoi(argv[2]);
  mode = argv[3];
  for (int i = 4; i < argc; ++i) items.emplace_back(argv[i]);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));

  GtkTargetEntry uris{const_cast<gchar*>("text/uri-list"), 0, 0};
  GtkTargetEntry text{const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1};
  GtkTargetEntry utf8{const_cast<gchar*>("UTF8_STRING"), 0, 1};
  std::vector<GtkTargetEntry> targets;
  GdkDragAction actions = GDK_ACTION_COPY;
  if (mode == "text") {
    targets = {text, utf8};
  } else {
    targets = {uris};
    actions = mode == "move"
                  ? GDK_ACTION_MOVE
                  : static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK);
  }
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets.data(), static_cast<gint>(targets.size()),
                      actions);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(onGet), nullptr);
  g_signal_connect(box, "drag-data-delete", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(onEnd), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(onMapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
