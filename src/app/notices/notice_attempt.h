// A send's notice attempt: follows one send from its beginning to its end and
// posts its notices to the hub.
//
// It learns of the send's transfer tasks through `observe` (installed on the
// sender's OnTask hook), notices connection drops and repairs, and at
// `finish` counts delivered, staged, unknown, unsent and cancelled items to
// pick one closing notice. Every operation is non-blocking: posting to the
// hub never waits.
//
//   auto a = hub.begin(peer, "", false, settings, content);
//   sender.OnTask = a->observe(sender.OnTask);
//   ... a->finish(err);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/notices/notice_hub.h"
#include "app/records/delivery_shelf.h"
#include "core/error.h"
#include "transfer/task.h"

namespace murvane::sender {
class Sender;
}

namespace murvane::app {

struct noticeCounts {
  int64_t Delivered = 0;
  int64_t Stored = 0;
  int64_t Unknown = 0;
  int64_t Unsent = 0;
  int64_t Stopped = 0;

  // "已送达 a · 待确认 b · 未发送 c", then the staged and cancelled counts
  // when above 0.
  [[nodiscard]] std::string String() const;
  friend bool operator==(const noticeCounts&, const noticeCounts&) = default;
};

using taskObserver =
    std::function<void(const transfer::Task&, const std::string& kind, const std::string& path)>;

class sendAttempt : public std::enable_shared_from_this<sendAttempt> {
 public:
  sendAttempt(sendNoticeHub& hub, noticeRef ref, std::string label, int64_t total, bool started);
  sendAttempt(const sendAttempt&) = delete;
  sendAttempt& operator=(const sendAttempt&) = delete;

  // The reference key; the send flow stores it as the NoticeID of records.
  [[nodiscard]] std::string id();
  // A copy of the reference as it stands.
  [[nodiscard]] noticeRef ref();
  // The send flow's upload-start wait and its batch of a never-started send.
  void waitForUpload(bool on);
  void setBatch(const std::string& batch);
  // The number of items after the send's selection grew by a merge.
  void setTotal(int64_t total);
  // The batch is a tracked LAN send with this delivery record.
  void bindRecord(const std::string& recordID);

  // Binds a tracked LAN send to its delivery record and observes its tasks.
  void track(const std::string& recordID, sender::Sender& s);
  // An observer for OnTask: calls previous (when set), then attach.
  [[nodiscard]] taskObserver observe(taskObserver previous);
  void attach(const transfer::Task& task);
  void start(bool lan);
  void reconnect(int64_t index, bool dropped);
  void markUnsent(int64_t index);
  void capture(deliveryShelf& shelf, const std::string& recordID);
  [[nodiscard]] noticeCounts counts();
  // With the send's error, or none.
  void finish(const std::optional<Error>& err);

 private:
  void postLocked(noticeScene scene, std::string_view title, std::string status = "");
  void startLocked(bool lan);
  [[nodiscard]] noticeCounts countsLocked() const;
  [[nodiscard]] std::string failureTitle(const std::optional<Error>& err, size_t lost,
                                         const noticeCounts& c) const;

  std::mutex mu_;
  sendNoticeHub& hub_;
  noticeRef ref_;
  std::string label_;
  int64_t total_ = 1;
  bool started_ = false;
  bool closed_ = false;
  bool invalid_ = false;
  bool waitForUpload_ = false;
  std::map<int64_t, transfer::Task> tasks_;
  std::set<int64_t> lost_;
  std::set<int64_t> unsent_;
  std::optional<noticeCounts> ledger_;
};

}  // namespace murvane::app
