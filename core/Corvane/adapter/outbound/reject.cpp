/*
 * Builds the adapters that reach no server: a dial succeeds at once with a connection made in
 * memory. A rejected stream throws away what is written and reads as an optional HTTP answer and
 * then the end, or stays silent for a hold time first. A datagram connection ends on its first
 * read. A rematch dials the same way, but writes a new target into the caller's metadata before it
 * returns. Options are turned into answer, hold or target when the adapter is built, and later
 * dials reuse them.
 */
#include "base/encoding.h"
#include "core/Corvane/adapter/outbound/built_in.h"
#include "core/runtime/sync.h"
#include "core/wire/http/message.h"

namespace kestrune::outbound {
namespace {

constexpr Duration kDropTime = 60s;

// Discards what is written. Reading gives the answer, and the end once `hold` has passed.
class RejectedConn final : public Stream {
 public:
  // The hold runs from construction, which is the dial, and not from the first read: with 60s, a
  // read that starts 20s after the dial waits 40s.
  RejectedConn(ByteView answer, Duration hold)
      : answer_(Buffer::CopyOf(answer)), holds_(hold > 0s), ends_at_(After(hold)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    // Close, hold and deadline are settled before the answer is looked at, so what is still unread
    // when the stream closes is lost.
    TRY(WaitReadable());
    if (answer_.empty()) return Fail(kErrEof);
    return answer_.MoveTo(buffer);
  }

  Status WaitReadable() override {
    std::unique_lock lock(mutex_);
    // A wake may come from Close, a new deadline or a time reached, so the state is tested again
    // on each pass. With a 60s hold and a deadline at 5s, the pass after 5s returns the timeout,
    // and a later deadline lets another read wait on. Without a hold the body is skipped and the
    // deadline plays no part.
    while (!closed_ && Now() < ends_at_) {
      if (Now() >= read_deadline_) return Fail(kErrTimeout);
      changed_.WaitOnce(lock, std::min(ends_at_, read_deadline_));
    }
    return closed_ ? Fail(kErrClosed) : Status();
  }

  Status Write(ByteView) override { return {}; }
  // A client that has given up need not be held, but one that is owed an answer gets it.
  Status CloseWrite() override { return holds_ ? Fail(kErrUnsupported) : Status(); }

  void Close() override {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.NotifyAll();
  }

  void SetReadDeadline(TimePoint deadline) override {
    const std::lock_guard lock(mutex_);
    read_deadline_ = deadline;
    // A reader may be asleep until the old deadline, and must wake to work out its wait again.
    changed_.NotifyAll();
  }
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }

 private:
  Buffer answer_;
  const bool holds_;
  const TimePoint ends_at_;
  std::mutex mutex_;
  Condition changed_;
  TimePoint read_deadline_ = kNoDeadline;
  bool closed_ = false;
};

class NopPacketConn final : public PacketStream {
 public:
  // The hold does not reach datagrams: even the drop adapter ends this at once.
  Result<Packet> ReadPacket() override { return Fail(kErrEof); }
  Status WriteTo(ByteView, const NetAddr&) override { return {}; }
  void Close() override {}
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return AddrPort{IpAddr::AnyV4(), 0}; }
};

class Reject final : public Base {
 public:
  Reject(AdapterType type, const BasicOption& option, Duration hold, std::string response = {})
      : Base(type, option), hold_(hold), response_(std::move(response)) {}

  Result<ConnPtr> DialContext(const Context&, Metadata&) override {
    return NewConn(std::make_shared<RejectedConn>(AsBytes(response_), hold_));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& metadata) override {
    TRY(ResolveUDP(ctx, metadata));
    return NewPacketConn(std::make_shared<NopPacketConn>());
  }

  Status ResolveUDP(const Context&, Metadata& metadata) override {
    // Nothing will be sent, so an unresolved name gets the any-address in place of a lookup. An
    // address already there stays.
    if (!metadata.Resolved()) metadata.dst_ip = IpAddr::AnyV4();
    return {};
  }

 private:
  const Duration hold_;
  const std::string response_;
};

class Rematch final : public Base {
 public:
  explicit Rematch(const RematchOption& option)
      : Base(AdapterType::kRematch, BasicOption{.name = option.name, .origin = option.origin}),
        rematch_name_(option.target_rematch_name),
        sub_rule_(option.target_sub_rule) {}

  Result<ConnPtr> DialContext(const Context&, Metadata& metadata) override {
    Retarget(metadata);
    return NewConn(std::make_shared<RejectedConn>(ByteView(), 0s));
  }

  Result<PacketConnPtr> ListenPacketContext(const Context&, Metadata& metadata) override {
    Retarget(metadata);
    return NewPacketConn(std::make_shared<NopPacketConn>());
  }

 private:
  void Retarget(Metadata& metadata) const {
    // An option that is not set leaves the caller's value as it was.
    if (rematch_name_) metadata.rematch_name = *rematch_name_;
    if (sub_rule_) metadata.special_rules = *sub_rule_;
  }

  const std::optional<std::string> rematch_name_;
  const std::optional<std::string> sub_rule_;
};

std::string BuildResponse(const RejectOption& option) {
  const Result<Bytes> decoded = Base64Decode(option.body_base64);
  // The view points into `decoded` or into the option, so both must outlive the formatting below.
  // The plain body serves when the base64 one is empty or does not decode.
  const std::string_view body =
      decoded && !option.body_base64.empty() ? AsText(*decoded) : option.body;
  // An empty string means no HTTP at all, and the client sees only the end of the stream.
  if (option.status <= 0 && body.empty()) return {};
  // A body "hi" without a status goes out as 200 with Content-Length 2, while status 404 without a
  // body gives Content-Length 0.
  const int status = option.status > 0 ? option.status : 200;
  return fmt::format(
      "HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      http::StatusText(status),
      option.content_type.empty() ? "" : fmt::format("Content-Type: {}\r\n", option.content_type),
      body.size(), body);
}

BasePtr NewFixed(AdapterType type, std::string name, Duration hold = {}) {
  return std::make_shared<Reject>(type, BasicOption{std::move(name)}, hold);
}

}  // namespace

void RejectOption::Describe(FieldTable<RejectOption>& field) {
  field.Base<BasicOption>();
  field("status", &RejectOption::status);
  field("content-type", &RejectOption::content_type);
  field("body", &RejectOption::body);
  field("body-base64", &RejectOption::body_base64);
  field("drop", &RejectOption::drop);
}

void RematchOption::Describe(FieldTable<RematchOption>& field) {
  field.Base<BasicOption>();
  field("target-rematch-name", &RematchOption::target_rematch_name);
  field("target-sub-rule", &RematchOption::target_sub_rule);
}

BasePtr NewReject() { return NewFixed(AdapterType::kReject, "REJECT"); }
BasePtr NewRejectDrop() { return NewFixed(AdapterType::kRejectDrop, "REJECT-DROP", kDropTime); }
BasePtr NewPass() { return NewFixed(AdapterType::kPass, "PASS"); }
BasePtr NewPassRule() { return NewFixed(AdapterType::kPassRule, "PASS-RULE"); }

BasePtr NewRejectWithOption(const RejectOption& option) {
  const std::string response = BuildResponse(option);
  // An answer overrides the drop: with `drop` and status 403 the client is answered at once, and
  // only an empty response is held.
  return std::make_shared<Reject>(AdapterType::kReject, BasicOption{option.name},
                                  option.drop && response.empty() ? kDropTime : 0s, response);
}

Result<BasePtr> NewRematch(const RematchOption& option) {
  if (!option.target_rematch_name && !option.target_sub_rule) {
    return Fail("rematch {} requires at least one of target-rematch-name or target-sub-rule",
                option.name);
  }
  return std::make_shared<Rematch>(option);
}

}  // namespace kestrune::outbound
