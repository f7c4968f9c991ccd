#include "tests/support/netns/reordering_relay.h"

#include <thread>

#include "core/runtime/socket.h"
#include "platform/random.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"

namespace kestrune::test {
namespace {

bool Chance(int percent) { return int(platform::RandomBelow(100)) < percent; }

}  // namespace

ReorderingRelay::ReorderingRelay(const AddrPort& server, Faults faults)
    : server_(server), faults_(faults) {
  Start(Must(ListenUdp({IpAddr::LoopbackV4(), 0})), Must(ListenUdp({IpAddr::LoopbackV4(), 0})));
}

ReorderingRelay::ReorderingRelay(const NamespacePair& pair, uint16_t port, Faults faults)
    : pair_(&pair), server_{NamespacePair::ServerLinkAddress(), port}, faults_(faults) {
  PacketStreamPtr front, back;
  std::thread([&] {
    pair.EnterServer();
    front = Must(ListenUdp({NamespacePair::ServerLinkAddress(), 0}));
    back = Must(ListenUdp({NamespacePair::ServerLinkAddress(), 0}));
  }).join();
  // Only what comes over the link: the relay's own datagrams to the server go through loopback.
  pair.InServer({"nft", fmt::format("add table ip ktrelay; add chain ip ktrelay pre {{ type nat "
                                    "hook prerouting priority -100; }}; add rule ip ktrelay pre "
                                    "iifname \"{}\" udp dport {} redirect to :{}",
                                    pair.server_link(), port, front->LocalAddr().port())});
  Start(std::move(front), std::move(back));
}

void ReorderingRelay::Start(PacketStreamPtr front, PacketStreamPtr back) {
  front_ = std::move(front);
  back_ = std::move(back);
  tasks_.Spawn([this] {
    while (Result<Packet> packet = front_->ReadPacket()) {
      {
        const std::lock_guard lock(mutex_);
        client_ = packet->addr;
      }
      PassOn(back_, std::move(*packet), NetAddr(server_));
    }
  });
  tasks_.Spawn([this] {
    while (Result<Packet> packet = back_->ReadPacket()) {
      std::optional<NetAddr> to;
      {
        const std::lock_guard lock(mutex_);
        to = client_;
      }
      if (to) PassOn(front_, std::move(*packet), *to);
    }
  });
}

void ReorderingRelay::PassOn(const PacketStreamPtr& socket, Packet packet, const NetAddr& to) {
  if (Chance(faults_.loss)) return;
  const int times = Chance(faults_.duplicate) ? 2 : 1;
  if (Chance(faults_.reorder)) {
    ++held_;
    tasks_.Spawn([this, socket, times, to, packet = std::move(packet)] {
      if (!Sleep(tasks_.context(), faults_.hold)) return;
      for (int i = 0; i < times; ++i) (void)socket->WriteTo(packet.data.view(), to);
    });
    return;
  }
  for (int i = 0; i < times; ++i) (void)socket->WriteTo(packet.data.view(), to);
}

ReorderingRelay::~ReorderingRelay() {
  if (pair_ != nullptr) {
    (void)RunProgram({"ip", "netns", "exec", pair_->server(), "nft", "delete table ip ktrelay"});
  }
  front_->Close();
  back_->Close();
  tasks_.Close();
}

}  // namespace kestrune::test
