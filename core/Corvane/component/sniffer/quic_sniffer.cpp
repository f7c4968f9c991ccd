/*
 * Wraps a session's sender so that datagrams are read for a server name on their way through. Send
 * shows each one to the reader and passes it on without waiting, while DoSniff waits for the
 * reader to end, applies a found name and then calls the inner sender. The mutex guards the reader
 * and the name, and the event wakes DoSniff.
 */
#include "core/Corvane/component/sniffer/quic_sniffer.h"

#include "core/Corvane/component/sniffer/quic_initial.h"
#include "core/runtime/sync.h"

namespace kestrune::sniffer {
namespace {

constexpr Duration kWaitLimit = 3s;

class QuicPacketSender final : public PacketSender {
 public:
  QuicPacketSender(PacketSenderPtr inner, MultiPacketSniffer::ReplaceDomain replace)
      : inner_(std::move(inner)), replace_(std::move(replace)) {}

  void Send(PacketAdapterPtr packet) override {
    // Comes first, since the packet is moved away below.
    Examine(packet->Data());
    inner_->Send(std::move(packet));
  }

  Status DoSniff(Metadata& metadata) override {
    (void)ended_.Wait(Context().WithTimeout(kWaitLimit));
    // After a timeout this drops the reader, so that Examine can no longer change name_, which is
    // read below without the lock.
    End();
    if (name_) replace_(metadata, *name_);
    replace_ = nullptr;  // it holds a configuration, which the session may long outlive
    return inner_->DoSniff(metadata);
  }

  void Close() override {
    inner_->Close();
    // Wakes a DoSniff that is still waiting.
    End();
  }

  void Process(PacketConn& conn, WriteBackProxy& write_back, Duration timeout) override {
    inner_->Process(conn, write_back, timeout);
  }
  void AddMapping(const Metadata& received, const Metadata& dialled) override {
    inner_->AddMapping(received, dialled);
  }
  IpAddr RestoreReadFrom(const IpAddr& from) const override {
    return inner_->RestoreReadFrom(from);
  }

 private:
  void Examine(ByteView datagram) {
    const std::lock_guard lock(mutex_);
    if (!reader_) return;
    auto name = reader_->Read(datagram);
    // Success without a name means that more datagrams are needed. A failure goes on to end the
    // sniffing, with name_ left unset.
    if (name && !*name) return;
    if (name) name_ = std::move(*name);
    reader_.reset();
    ended_.Set();
  }

  void End() {
    const std::lock_guard lock(mutex_);
    reader_.reset();
    ended_.Set();
  }

  const PacketSenderPtr inner_;
  MultiPacketSniffer::ReplaceDomain replace_;
  std::mutex mutex_;
  std::optional<QuicHelloReader> reader_{std::in_place};  // gone once sniffing has ended
  std::optional<std::string> name_;                       // fixed from then on
  Event ended_;
};

}  // namespace

PacketSenderPtr QuicSniffer::WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) const {
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
}

}  // namespace kestrune::sniffer
