#include "core/Corvane/tunnel/statistic/tracker.h"

#include "base/json.h"
#include "base/time_text.h"
#include "core/Corvane/tunnel/statistic/manager.h"
#include "core/runtime/pass_through.h"

namespace kestrune::statistic {
namespace {

template <typename Self, typename Wrapper>
class Tracking : public Wrapper, public Tracker {
 public:
  template <typename Inner>
  Tracking(const std::shared_ptr<Inner>& conn, MetadataPtr metadata, const TrackerOptions& options)
      : Wrapper(conn), Tracker(*conn, std::move(metadata), options) {}

  template <typename... Args>
  static std::shared_ptr<Self> New(Args&&... args) {
    auto tracker = std::make_shared<Self>(std::forward<Args>(args)...);
    Join(tracker);
    return tracker;
  }

  const Connection& connection() const override { return *this; }

  void Close() override {
    Leave();
    Wrapper::Close();
  }
};

class TcpTracker final : public Tracking<TcpTracker, ConnWrapper>, public PassThrough {
 public:
  using Tracking::Tracking;
  PassThrough* AsPassThrough() override { return this; }

  // Bytes that a relay moved beneath it count as if they had been read and written here.
  void PassedIn(size_t count) override { CountDownload(count); }
  void PassedOut(size_t count) override { CountUpload(count); }

  Result<size_t> Read(MutableBytes buffer) override {
    auto count = inner_->Read(buffer);
    if (count) CountDownload(*count);
    return count;
  }

  Status Write(ByteView bytes) override {
    TRY(inner_->Write(bytes));
    CountUpload(bytes.size());
    return {};
  }

  Status WriteParts(std::span<const ByteView> parts) override {
    TRY(inner_->WriteParts(parts));
    for (const ByteView part : parts) CountUpload(part.size());
    return {};
  }
};

class UdpTracker final : public Tracking<UdpTracker, PacketConnWrapper> {
 public:
  using Tracking::Tracking;

  Result<Packet> ReadPacket() override {
    auto packet = inner_->ReadPacket();
    if (packet) CountDownload(packet->data.size());
    return packet;
  }

  Status ReadBatch(std::vector<Packet>& into, size_t most) override {
    const size_t had = into.size();
    TRY(inner_->ReadBatch(into, most));
    for (size_t i = had; i < into.size(); ++i) CountDownload(into[i].data.size());
    return {};
  }

  Status WriteTo(ByteView payload, const NetAddr& to) override {
    TRY(inner_->WriteTo(payload, to));
    CountUpload(payload.size());
    return {};
  }

  Status WriteBatch(std::span<OutgoingPacket> packets) override {
    Status sent = inner_->WriteBatch(packets);
    for (const OutgoingPacket& packet : packets) {
      if (packet.sent) CountUpload(packet.payload.size());
    }
    return sent;
  }
};

}  // namespace

Tracker::Tracker(const Connection& conn, MetadataPtr metadata, const TrackerOptions& options)
    : id_(options.id), metadata_(std::move(metadata)) {
  metadata_->remote_dst = conn.RemoteDestination();
  if (options.rule != nullptr) {
    rule_ = ToString(options.rule->RuleType());
    rule_payload_ = options.rule->Payload();
  }
  if (options.push_to_manager) {
    const bool direct = !conn.Chains().empty() && conn.Chains().front() == "DIRECT";
    auto& counters = direct ? GlobalManager().direct_ : GlobalManager().proxied_;
    upload_.total = &counters.upload;
    download_.total = &counters.download;
  }
  if (options.initial_upload > 0) upload_.Add(options.initial_upload);
}

Tracker::~Tracker() { Leave(); }

void Tracker::Join(const TrackerPtr& tracker) { GlobalManager().Join(tracker); }

void Tracker::Leave() {
  if (listed_.exchange(false)) GlobalManager().Leave(id_);
}

template <typename Writer>
void Tracker::Describe(Writer& record) const {
  const auto list_or_null = [&](std::string_view key, const std::vector<std::string>& names) {
    if (names.empty()) {
      record.Field(key, Value());
    } else {
      record.Field(key, names);
    }
  };
  record.Field("id", id_.ToString());
  record.Object("metadata", [&](auto& fields) { metadata_->Describe(fields); });
  record.Field("upload", upload_.own.load());
  record.Field("download", download_.own.load());
  record.Field("start", FormatRfc3339(start_));
  list_or_null("chains", connection().Chains());
  list_or_null("providerChains", connection().ProviderChains());
  record.Field("rule", rule_);
  record.Field("rulePayload", rule_payload_);
}

Value Tracker::Info() const {
  ValueMapWriter record;
  Describe(record);
  return record.Take();
}

void Tracker::AppendInfo(std::string& out) const {
  JsonObjectWriter record(out);
  Describe(record);
}

ConnPtr NewTCPTracker(ConnPtr conn, MetadataPtr metadata, const TrackerOptions& options) {
  return TcpTracker::New(conn, std::move(metadata), options);
}

PacketConnPtr NewUDPTracker(PacketConnPtr conn, MetadataPtr metadata,
                            const TrackerOptions& options) {
  return UdpTracker::New(conn, std::move(metadata), options);
}

}  // namespace kestrune::statistic
