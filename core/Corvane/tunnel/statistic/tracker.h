// Wrappers that count an outbound connection's bytes and list it with the manager until it is
// closed or dropped.
#pragma once

#include <atomic>
#include <chrono>

#include "base/value.h"
#include "core/Corvane/common/uuid.h"
#include "core/Corvane/constant/conn.h"
#include "core/Corvane/constant/rule.h"

namespace kestrune::statistic {

struct TrackerOptions {
  const Rule* rule = nullptr;   // that chose the adapter
  int64_t initial_upload = 0;   // written while dialling
  bool push_to_manager = true;  // whether its bytes count in the totals
  UUID id = NewUUIDV4();
};

// A tracked connection as those who list it see it. Any task may call it.
class Tracker {
 public:
  virtual ~Tracker();

  const UUID& ID() const { return id_; }
  std::chrono::system_clock::time_point start() const { return start_; }
  const Metadata& metadata() const { return *metadata_; }
  virtual const Connection& connection() const = 0;
  // Its JSON form, with the counts of this moment.
  Value Info() const;
  // The same as JSON text, onto `out`.
  void AppendInfo(std::string& out) const;

  virtual void Close() = 0;

 protected:
  Tracker(const Connection& conn, MetadataPtr metadata, const TrackerOptions& options);

  static void Join(const std::shared_ptr<Tracker>& tracker);
  void Leave();
  void CountUpload(size_t count) { upload_.Add(count); }
  void CountDownload(size_t count) { download_.Add(count); }

 private:
  template <typename Writer>
  void Describe(Writer& record) const;

  struct Counter {
    void Add(int64_t count) {
      own.fetch_add(count, std::memory_order_relaxed);
      if (total != nullptr) total->fetch_add(count, std::memory_order_relaxed);
    }

    std::atomic<int64_t> own = 0;
    std::atomic<int64_t>* total = nullptr;  // the manager's
  };

  const UUID id_;
  const MetadataPtr metadata_;
  const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  std::string_view rule_;
  std::string rule_payload_;
  Counter upload_;
  Counter download_;
  std::atomic<bool> listed_ = true;
};
using TrackerPtr = std::shared_ptr<Tracker>;

// These note the connection's remote destination in the record, which must not change afterwards.
ConnPtr NewTCPTracker(ConnPtr conn, MetadataPtr metadata, const TrackerOptions& options = {});
PacketConnPtr NewUDPTracker(PacketConnPtr conn, MetadataPtr metadata,
                            const TrackerOptions& options = {});

}  // namespace kestrune::statistic
