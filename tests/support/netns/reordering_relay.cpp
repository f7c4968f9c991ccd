// The relay's form in a network namespace.
#include "tests/support/reordering_relay.h"

#include <thread>

#include "core/runtime/socket.h"
#include "tests/support/netns/namespace_pair.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"

namespace kestrune::test {

ReorderingRelay::ReorderingRelay(const NamespacePair& pair, uint16_t port, Faults faults)
    : server_{NamespacePair::ServerLinkAddress(), port}, faults_(faults) {
  open_ = [&pair] {
    PacketStreamPtr socket;
    std::thread([&] {
      pair.EnterServer();
      socket = Must(ListenUdp({NamespacePair::ServerLinkAddress(), 0}));
    }).join();
    return socket;
  };
  PacketStreamPtr front = Open();
  // Only what comes over the link: the relay's own datagrams to the server go through loopback.
  pair.InServer({"nft", fmt::format("add table ip ktrelay; add chain ip ktrelay pre {{ type nat "
                                    "hook prerouting priority -100; }}; add rule ip ktrelay pre "
                                    "iifname \"{}\" udp dport {} redirect to :{}",
                                    pair.server_link(), port, front->LocalAddr().port())});
  undo_ = [&pair] {
    (void)RunProgram({"ip", "netns", "exec", pair.server(), "nft", "delete table ip ktrelay"});
  };
  Start(std::move(front));
}

}  // namespace kestrune::test
