#include "core/Corvane/transport/tuic/v5/client.h"

#include <map>
#include <mutex>

#include "core/Corvane/transport/tuic/client_base.h"
#include "core/Corvane/transport/tuic/v5/association.h"
#include "platform/random.h"

namespace kestrune::tuic::v5 {
namespace {

class Version final : public ClientVersion {
 public:
  explicit Version(const ClientOption& option) : option_(option) {}

  // There is no answer to wait for: the server serves the connection once the token matched, and
  // closes it otherwise.
  Status Authenticate(quic::Connection& connection) const override {
    // The token comes from the handshake's exporter, which an early connection has only once the
    // handshake is done; its first streams wait at the server meanwhile.
    TRY(connection.WaitHandshake(connection.context()));
    const quic::StreamPtr stream = TRY(connection.OpenUniStream());
    const Token token = TRY(GenToken(connection, option_.uuid, option_.password));
    TRY(stream->Write(EncodeAuthenticate(option_.uuid, token)));
    return stream->CloseWrite();
  }

  Bytes Connect(const Address& address) const override { return EncodeConnect(address); }

  uint32_t DrawAssociationId() const override {
    return static_cast<uint32_t>(platform::RandomBelow(0xffff));
  }
  uint64_t AssociationIds() const override { return 0xffff; }

  PacketStreamPtr NewAssociation(AssociationSettings settings) const override {
    ReassemblyBudgetPtr budget = Budget(settings.connection);
    return std::make_shared<Association>(std::move(settings), std::move(budget));
  }

 private:
  // The one that the associations of this connection share, which lasts as long as one of them.
  ReassemblyBudgetPtr Budget(const quic::ConnectionPtr& connection) const {
    const std::lock_guard lock(budgets_mutex_);
    std::erase_if(budgets_, [](const auto& entry) {
      return entry.first.expired() || entry.second.expired();
    });
    std::weak_ptr<ReassemblyBudget>& shared = budgets_[connection];
    ReassemblyBudgetPtr budget = shared.lock();
    if (!budget) shared = budget = std::make_shared<ReassemblyBudget>(kReassemblyLimit);
    return budget;
  }

  const ClientOption option_;
  mutable std::mutex budgets_mutex_;
  mutable std::map<std::weak_ptr<quic::Connection>, std::weak_ptr<ReassemblyBudget>,
                   std::owner_less<>>
      budgets_;
};

}  // namespace

ClientPtr NewClient(const ClientOption& option, bool udp, DialFunc dial) {
  return NewVersionClient("TuicV5", 2, option, udp, std::make_shared<Version>(option),
                          std::move(dial));
}

}  // namespace kestrune::tuic::v5
