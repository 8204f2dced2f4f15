// Dialogs: the modal system dialogs of the UI thread, shown without
// blocking it. Each call returns at once; done runs on the UI thread when
// the user answers. A dialog closed any other way (the tray quits and the
// port is destroyed) never calls done: its function is dropped, which a
// caller waiting on it must treat as "no answer".
//
// GtkDialogs shows GtkMessageDialog and GtkFileChooserDialog; the
// recording form keeps each request for a test to answer.
//
//   dialogs.message("Murvane", "请先选择文件", true, [] { /* closed */ });
//   dialogs.pickFiles("选择要发送的文件", filters, [](std::vector<std::string> paths) {});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murvane::platform {

struct FileFilter {
  std::string name;
  // Extensions without the dot, matched in any case; empty: every file.
  std::vector<std::string> extensions;
};

// Whether name passes the filter (an extension after the last dot).
[[nodiscard]] bool FileFilterMatches(const FileFilter& filter, const std::string& name);

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // An OK box with an error or information icon, kept above, no parent.
  virtual void message(const std::string& title, const std::string& text, bool error,
                       std::function<void()> done) = 0;
  // Several existing files; the first filter is selected. Cancel: no paths.
  virtual void pickFiles(const std::string& title, const std::vector<FileFilter>& filters,
                         std::function<void(std::vector<std::string>)> done) = 0;
  // Closes every dialog still open; their done functions are dropped.
  virtual void closeAll() = 0;
};

class GtkDialogs final : public Dialogs {
 public:
  GtkDialogs();
  // Destroys the dialogs still open; their done functions are dropped.
  ~GtkDialogs() override;
  GtkDialogs(const GtkDialogs&) = delete;
  GtkDialogs& operator=(const GtkDialogs&) = delete;

  void message(const std::string& title, const std::string& text, bool error,
               std::function<void()> done) override;
  void pickFiles(const std::string& title, const std::vector<FileFilter>& filters,
                 std::function<void(std::vector<std::string>)> done) override;
  void closeAll() override;

  struct open;

 private:
  std::shared_ptr<open> open_;
};

// Where GTK is initialised but no loop runs yet (a second instance): the
// message box in a nested loop on the calling thread, until it is closed.
void RunMessageDialogNested(const std::string& title, const std::string& text, bool error);

class RecordingDialogs final : public Dialogs {
 public:
  struct messageRequest {
    std::string title;
    std::string text;
    bool error = false;
    std::function<void()> done;
  };
  struct pickRequest {
    std::string title;
    std::vector<FileFilter> filters;
    std::function<void(std::vector<std::string>)> done;
  };
  // answerAtOnce: each request is answered as it comes (OK, or the
  // chosen paths), as a user who answers at once would.
  void message(const std::string& title, const std::string& text, bool error,
               std::function<void()> done) override {
    messages.push_back({title, text, error, answerAtOnce ? nullptr : done});
    if (answerAtOnce && done) done();
  }
  void pickFiles(const std::string& title, const std::vector<FileFilter>& filters,
                 std::function<void(std::vector<std::string>)> done) override {
    picks.push_back({title, filters, answerAtOnce ? nullptr : done});
    if (answerAtOnce && done) done(chosen);
  }
  void closeAll() override {
    for (auto& m : messages) m.done = nullptr;
    for (auto& p : picks) p.done = nullptr;
    ++closes;
  }
  bool answerAtOnce = false;
  std::vector<std::string> chosen;
  std::vector<messageRequest> messages;
  std::vector<pickRequest> picks;
  int closes = 0;
};

}  // namespace murvane::platform
