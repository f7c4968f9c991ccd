/*
 * Relays datagrams between the clients and one server, with faults on the way. A task reads the
 * front socket and hands each datagram to PassOn, through a socket that BackFor keeps for that
 * client; a task for each such socket does the same with the replies.
 */
#include "tests/support/reordering_relay.h"

#include "core/runtime/socket.h"
#include "platform/random.h"
#include "tests/support/result_matchers.h"

namespace kestrune::test {
namespace {

// The draw is 0 to 99, so 0 percent never passes, 100 always does, and 2 passes on 0 and 1.
bool Chance(int percent) { return int(platform::RandomBelow(100)) < percent; }

}  // namespace

ReorderingRelay::ReorderingRelay(const AddrPort& server, Faults faults)
    : server_(server), faults_(faults) {
  Start(Open());
}

PacketStreamPtr ReorderingRelay::Open() const {
  return open_ ? open_() : Must(ListenUdp({IpAddr::LoopbackV4(), 0}));
}

void ReorderingRelay::Start(PacketStreamPtr front) {
  front_ = std::move(front);
  tasks_.Spawn([this] {
    while (Result<Packet> packet = front_->ReadPacket()) {
      const NetAddr client = packet->addr;
      PassOn(BackFor(client), std::move(*packet), NetAddr(server_));
    }
  });
}

PacketStreamPtr ReorderingRelay::BackFor(const NetAddr& client) {
  const std::lock_guard lock(mutex_);
  PacketStreamPtr& back = backs_[client.ToString()];
  if (back) return back;
  back = Open();
  // A client first seen after the destructor has closed the others would otherwise leave a socket
  // open and its reading task waiting.
  if (closing_) back->Close();
  tasks_.Spawn([this, back, client] {
    while (Result<Packet> packet = back->ReadPacket()) PassOn(front_, std::move(*packet), client);
  });
  return back;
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
  if (undo_) undo_();
  front_->Close();
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& [client, back] : backs_) back->Close();
  }
  // Outside the lock, which the front task may still need in BackFor.
  tasks_.Close();
}

}  // namespace kestrune::test
