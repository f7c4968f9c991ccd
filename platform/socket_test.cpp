#include "platform/socket.h"

#include <chrono>
#include <thread>

#include "platform/windows_text/system_codes.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using test::Must;

struct Datagram {
  Bytes bytes;
  AddrPort from;
  bool operator==(const Datagram&) const = default;
};

// What a socket gave until it had nothing more for a moment, and the error that ended it, if any.
struct Heard {
  std::vector<Datagram> datagrams;
  std::error_code error;
};

class UdpSocket {
 public:
  explicit UdpSocket(const AddrPort& connected = {})
      : handle_(Must(OpenSocket(SocketKind::kDatagram, IpAddr::LoopbackV4(), {}))) {
    EXPECT_OK(Bind(handle_, {IpAddr::LoopbackV4(), 0}));
    if (connected.IsValid()) {
      EXPECT_FALSE(Connect(handle_, connected).error);
    }
  }
  ~UdpSocket() { CloseSocket(handle_); }
  SocketHandle handle() const { return handle_; }
  AddrPort address() const { return LocalAddress(handle_); }

 private:
  SocketHandle handle_;
};

// Reads as `batch` slots of `room` bytes at a time allow; a batch of 0 reads one at a time.
Heard Hear(SocketHandle socket, size_t batch, size_t room, size_t expected) {
  Heard heard;
  std::vector<Bytes> rooms(std::max<size_t>(batch, 1), Bytes(room));
  for (auto start = std::chrono::steady_clock::now();
       heard.datagrams.size() < expected && std::chrono::steady_clock::now() - start < 2s;) {
    std::vector<ReceivedDatagram> slots(rooms.size());
    for (size_t i = 0; i < slots.size(); ++i) slots[i].buffer = rooms[i];
    SocketResult result;
    if (batch == 0) {
      result = ReceiveSegments(socket, slots[0].buffer, slots[0].from, slots[0].segment_size);
      slots[0].size = result.count;
      result.count = result.error || result.would_block ? 0 : 1;
    } else {
      result = ReceiveBatch(socket, slots);
    }
    if (result.error) {
      heard.error = result.error;
      break;
    }
    if (result.would_block) std::this_thread::sleep_for(1ms);
    for (size_t i = 0; i < result.count; ++i) {
      EXPECT_EQ(slots[i].segment_size, 0u);
      const ByteView taken = slots[i].buffer.first(slots[i].size);
      heard.datagrams.push_back({Bytes(taken.begin(), taken.end()), slots[i].from});
    }
  }
  return heard;
}

TEST(Socket, ABatchOfDatagramsReadsAsTheyDoOneAtATime) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t room;
  };
  const std::vector<Case> cases = {
      {"many small", std::vector<size_t>(40, 100), 2048},
      {"empty ones among them", {0, 7, 0, 1200, 0}, 2048},
      {"a large one between small ones", {10, 65000, 10}, 65536},
      {"cut to the room", {100, 500, 3000, 20}, 256},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const UdpSocket sender, batched, single;
    for (size_t i = 0; i < test.sizes.size(); ++i) {
      const Bytes payload(test.sizes[i], static_cast<uint8_t>(i + 1));
      for (const UdpSocket* to : {&batched, &single}) {
        ASSERT_FALSE(SendTo(sender.handle(), payload, to->address()).error);
      }
    }
    for (const size_t batch : {1, 3, 16}) {
      SCOPED_TRACE(batch);
      const Heard one_by_one = Hear(single.handle(), 0, test.room, test.sizes.size());
      const Heard together = Hear(batched.handle(), batch, test.room, test.sizes.size());
      ASSERT_EQ(one_by_one.datagrams.size(), test.sizes.size());
      EXPECT_EQ(together.datagrams, one_by_one.datagrams);
      EXPECT_FALSE(together.error);
      for (size_t i = 0; i < test.sizes.size(); ++i) {
        EXPECT_EQ(one_by_one.datagrams[i].bytes.size(), std::min(test.sizes[i], test.room));
        EXPECT_EQ(one_by_one.datagrams[i].from, sender.address());
      }
      // Once more for the next batch size.
      for (size_t i = 0; i < test.sizes.size(); ++i) {
        const Bytes payload(test.sizes[i], static_cast<uint8_t>(i + 1));
        for (const UdpSocket* to : {&batched, &single}) {
          ASSERT_FALSE(SendTo(sender.handle(), payload, to->address()).error);
        }
      }
    }
  }
}

// A server at every address answers a client from the address that the client asked, which is
// not the one that the system would pick for the client at 127.0.0.1: a socket of one family and
// one of both alike.
TEST(Socket, AnAnswerGoesFromTheAddressThatWasAsked) {
  for (const IpAddr everywhere : {IpAddr::AnyV4(), IpAddr()}) {
    SCOPED_TRACE(everywhere.IsValid() ? "IPv4" : "both families");
    const SocketHandle server = Must(OpenSocket(SocketKind::kDatagram, everywhere, {}));
    ASSERT_OK(Bind(server, {everywhere, 0}));
    ASSERT_TRUE(EnableDestinationInfo(server));
    const UdpSocket client;
    const AddrPort asked{IpAddr::V4(127, 0, 0, 2), LocalAddress(server).port};
    ASSERT_FALSE(SendTo(client.handle(), AsBytes("question"), asked).error);

    Bytes room(64);
    AddrPort from;
    IpAddr to;
    SocketResult result{.would_block = true};
    for (int tries = 0; result.would_block && tries < 2000; ++tries) {
      result = ReceiveFromTo(server, room, from, to);
      if (result.would_block) std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(result.error || result.would_block);
    EXPECT_EQ(AsText(ByteView(room).first(result.count)), "question");
    EXPECT_EQ(from, client.address());
    EXPECT_EQ(to, asked.addr);

    ASSERT_FALSE(SendFromTo(server, AsBytes("answer"), from, to).error);
    const Heard heard = Hear(client.handle(), 0, 64, 1);
    ASSERT_EQ(heard.datagrams.size(), 1u);
    EXPECT_EQ(heard.datagrams[0].from, asked);

    // A run of them, split by the system, where it can.
    const SocketResult run = SendSegments(server, AsBytes("onetwo"), 3, from, to);
    if (run.error != std::errc::operation_not_supported) {
      ASSERT_FALSE(run.error);
      const Heard both = Hear(client.handle(), 0, 64, 2);
      EXPECT_EQ(both.datagrams, (std::vector<Datagram>{{ToBytes(AsBytes("one")), asked},
                                                       {ToBytes(AsBytes("two")), asked}}));
    }
    CloseSocket(server);
  }
}

// What Windows and other systems say of a datagram that a peer refused, or that was lost on its
// way, is read past by a socket that serves several peers; what they say of the socket ends its
// reads.
TEST(Socket, OnlyWhatIsSaidOfOnePeersDatagramIsReadPast) {
  const std::pair<std::error_code, bool> cases[] = {
      {WindowsErrorCode(10054), true},  // WSAECONNRESET: a port that nobody listens at
      {WindowsErrorCode(10052), true},  // WSAENETRESET: its time to live ran out
      {WindowsErrorCode(10061), true},  // WSAECONNREFUSED
      {WindowsErrorCode(10065), true},  // WSAEHOSTUNREACH
      {WindowsErrorCode(10051), true},  // WSAENETUNREACH
      {std::make_error_code(std::errc::connection_refused), true},
      {std::make_error_code(std::errc::host_unreachable), true},
      {WindowsErrorCode(10038), false},  // WSAENOTSOCK
      {WindowsErrorCode(10050), false},  // WSAENETDOWN
      {WindowsErrorCode(10055), false},  // WSAENOBUFS
      {WindowsErrorCode(10022), false},  // WSAEINVAL
      {std::make_error_code(std::errc::bad_file_descriptor), false},
      {std::make_error_code(std::errc::not_enough_memory), false},
  };
  for (const auto& [error, of_one_peer] : cases) {
    EXPECT_EQ(TellsOfOnePeer(error), of_one_peer) << error.message();
  }
}

// A socket that serves many peers is told nothing of the port of one of them that refused its
// datagram, whichever way it reads: Windows would fail its next read with a reset unless the socket
// was told otherwise as it was opened.
TEST(Socket, ASocketThatServesManyHearsNothingOfAPortThatRefused) {
  const AddrPort closed = UdpSocket().address();
  for (const size_t batch : {0, 1, 8}) {
    SCOPED_TRACE(batch);
    const UdpSocket socket, client;
    ASSERT_FALSE(SendTo(socket.handle(), AsBytes("anyone there?"), closed).error);
    // Time for the refusal to come back.
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(SendTo(client.handle(), AsBytes("here"), socket.address()).error);
    const Heard heard = Hear(socket.handle(), batch, 64, 1);
    EXPECT_EQ(heard.error, std::error_code()) << heard.error.message();
    EXPECT_EQ(heard.datagrams,
              (std::vector<Datagram>{{ToBytes(AsBytes("here")), client.address()}}));
  }
}

#ifndef _WIN32
// Where a refusal is told to a socket that hears one peer alone.
TEST(Socket, ABatchTellsOfAPeerThatRefusedAsOneAtATimeDoes) {
  const AddrPort closed = UdpSocket().address();
  for (const size_t batch : {0, 1, 8}) {
    SCOPED_TRACE(batch);
    const UdpSocket socket(closed);
    ASSERT_FALSE(Send(socket.handle(), std::array{AsBytes("hello")}).error);
    const Heard heard = Hear(socket.handle(), batch, 64, 1);
    EXPECT_TRUE(heard.datagrams.empty());
    EXPECT_EQ(heard.error, std::errc::connection_refused);
  }
}

// A run that the system refuses for its own sake, as one from an address that the machine has let
// go since its client sent to it, as it lets a temporary IPv6 address go, fails alone: the system
// still splits every run after it.
TEST(Socket, ARunThatTheSystemRefusesLeavesItSplittingTheNext) {
  const IpAddr kLoopbackV6 = Must(IpAddr::Parse("::1"));
  const SocketHandle server = Must(OpenSocket(SocketKind::kDatagram, IpAddr::AnyV6(), {}));
  ASSERT_OK(Bind(server, {IpAddr::AnyV6(), 0}));
  const SocketHandle client = Must(OpenSocket(SocketKind::kDatagram, kLoopbackV6, {}));
  ASSERT_OK(Bind(client, {kLoopbackV6, 0}));
  const AddrPort to = LocalAddress(client);
  const std::vector<Datagram> both{{ToBytes(AsBytes("one")), {}}, {ToBytes(AsBytes("two")), {}}};
  const auto heard = [&] {
    std::vector<Datagram> datagrams = Hear(client, 0, 64, 2).datagrams;
    for (Datagram& datagram : datagrams) datagram.from = {};
    return datagrams;
  };
  ASSERT_FALSE(SendSegments(server, AsBytes("onetwo"), 3, to, {}).error);
  ASSERT_EQ(heard(), both);
  const IpAddr gone = Must(IpAddr::Parse("2001:db8::9"));
  EXPECT_TRUE(SendSegments(server, AsBytes("onetwo"), 3, to, gone).error);
  EXPECT_FALSE(SendSegments(server, AsBytes("onetwo"), 3, to, {}).error);
  EXPECT_EQ(heard(), both);
  CloseSocket(client);
  CloseSocket(server);
}
#endif

}  // namespace
}  // namespace kestrune::platform
