// Two network namespaces of a test's own, joined by a veth pair: a "client" whose default route
// leads to a "server", which holds the addresses that clients are sent to. Nothing of the
// machine's own network is touched; both namespaces go when the pair is destroyed, also after a
// failure. Needs root.
//
//   test::NamespacePair pair("tun");
//   pair.EnterClient();            // this thread, and the threads and children it starts
//   std::thread server([&] { pair.EnterServer(); ... });
#pragma once

#include <string>
#include <vector>

#include "base/address.h"
#include "base/result.h"
#include "core/runtime/stream.h"

namespace kestrune::test {

class NamespacePair {
 public:
  // The names are "kt-<tag>-c-<pid>" and "kt-<tag>-s-<pid>".
  explicit NamespacePair(std::string_view tag);
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }
  const std::string& client_link() const { return client_link_; }
  const std::string& server_link() const { return server_link_; }

  // The server's address on the link, and the address it serves that only routing reaches.
  static IpAddr ServerLinkAddress() { return IpAddr::V4(198, 51, 100, 2); }
  static IpAddr ServiceAddress() { return IpAddr::V4(203, 0, 113, 88); }

  // Moves the calling thread into a namespace. Threads and processes that it starts afterwards
  // are in it too; sockets that it opens belong to it.
  void EnterClient() const;
  void EnterServer() const;
  // Back to the namespace that the test started in.
  void Leave() const;

  // Runs `ip netns exec <namespace> ...`, ending the test on a failure.
  std::string InClient(const std::vector<std::string>& command) const;
  std::string InServer(const std::vector<std::string>& command) const;

  // Drops at random `percent` of the UDP datagrams that each side sends, with nftables. Dropped on
  // the way out, a datagram fails its send, and the sender knows; dropped on arrival it is lost as
  // on a real link, unknown to the sender.
  enum class Drop { kOnSending, kOnArrival };
  void DropUdp(int percent, Drop where = Drop::kOnSending) const;
  // Sends `percent` of the UDP datagrams that each side puts on the link twice, the copy next to
  // the first, with nftables. Each copy is subject to DropUdp's rules as any datagram is.
  void DuplicateUdp(int percent) const;
  // Takes DropUdp's and DuplicateUdp's rules away again, from both sides.
  void PassUdp() const;
  // A UDP socket on the server's link address and one in the client's namespace, any ports.
  struct UdpPair {
    PacketStreamPtr server;
    PacketStreamPtr client;
  };
  UdpPair OpenUdp() const;

 private:
  void TakeDown();

  const std::string client_;
  const std::string server_;
  const std::string client_link_;
  const std::string server_link_;
  int original_ = -1;
};

}  // namespace kestrune::test
