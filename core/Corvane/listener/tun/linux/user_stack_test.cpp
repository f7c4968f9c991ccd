// The user-space stack over an adapter in memory: what the handler answers itself, and what it
// passes on.
#include "core/Corvane/listener/tun/user_stack.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/scope_exit.h"
#include "core/Corvane/listener/tun/options.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/wire/ipstack/packet.h"
#include "core/wire/ipstack/packet/packet.h"
#include "tests/support/netns/netns.h"
#include "tests/support/result_matchers.h"
#include "tests/support/wait_for.h"

namespace kestrune::tun {
namespace {

class Recorder final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override {
    if (serve_tcp) serve_tcp(conn);
    conn->Close();
  }
  void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr) override {
    {
      const std::lock_guard lock(mutex);
      last = std::move(packet);
    }
    ++datagrams;
  }
  UDPPacketPtr Last() {
    const std::lock_guard lock(mutex);
    return last;
  }
  std::atomic<int> datagrams = 0;
  std::mutex mutex;
  UDPPacketPtr last;
  // What a connection is served with before it is closed, if anything; set before the first comes.
  std::function<void(const StreamPtr&)> serve_tcp;
};

AddrPort Endpoint(std::string_view text) { return *AddrPort::Parse(text); }

class MemoryStack : public testing::Test {
 protected:
  // The system stacks listen for TCP on the adapter's own addresses, which are not this machine's:
  // they get none, and so run without TCP, unless they listen everywhere, where the kernel's side
  // of their connections is the test's to play on the adapter's far end.
  // `waiting` is on the adapter before the stack starts.
  explicit MemoryStack(std::string_view stack = "gvisor", ByteView waiting = {},
                       bool listen_on_any = false) {
    config_.device = "kt-memory";
    config_.dns_hijack = {"0.0.0.0:53"};
    config_.inet4_address = {*IpPrefix::Parse("198.18.0.1/30")};
    const platform::TunOptions driver = test::Must(DriverOptions(config_));
    memory_ = test::Must(platform::OpenMemoryTun(driver));
    auto handler = std::make_shared<Handler>(
        bridge::ListenerHandler(tunnel_, InboundType::kTun, {.in_name = "DEFAULT-TUN"}, {}),
        HandlerOptions{.dns_hijack = test::Must(ParseDnsHijack(config_, nullptr)),
                       .inet4_address = config_.inet4_address});
    platform::TunOptions addresses = driver;
    if (stack != "gvisor" && !listen_on_any) addresses.inet4_address.clear();
    stack_ = test::Must(NewStack(stack, {.device = memory_.adapter.get(),
                                         .driver = addresses,
                                         .handler = std::move(handler),
                                         .listen_on_any = listen_on_any}));
    if (!waiting.empty()) Send(waiting);
    test::Must(stack_->Start());
  }
  ~MemoryStack() override {
    stack_->Close();
    (void)memory_.adapter->Close();
  }

  void Send(ByteView packet) {
    ASSERT_FALSE(platform::WriteDevicePacket(memory_.far_end, packet).error);
  }
  // The next packet that the stack sends, or none within the limit or once it has closed.
  std::optional<Bytes> Receive() {
    Bytes packet(2048);
    for (const TimePoint end = After(5s); Now() < end; Sleep(5ms)) {
      const platform::SocketResult read = platform::ReadDevicePacket(memory_.far_end, packet);
      // The stack's end, closed with packets of ours unread, says so once, before what it sent.
      if (read.would_block || read.error == std::errc::connection_reset) continue;
      if (read.error || read.count == 0) return std::nullopt;
      packet.resize(read.count);
      return packet;
    }
    return std::nullopt;
  }

  listener::Tun config_;
  Recorder tunnel_;
  platform::MemoryTun memory_;
  std::unique_ptr<Stack> stack_;
};

TEST_F(MemoryStack, AnswersDnsToTheHijackTargetsItself) {
  // A query for "a.example" A with the id 0x1234; with no DNS service the answer is a failure.
  const Bytes query = {0x12, 0x34, 1,   0,   0,   1,   0,   0,   0, 0, 0, 0, 1, 'a',
                       7,    'e',  'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  Send(ipstack::MakeUdpPacket(Endpoint("198.18.0.1:40000"), Endpoint("192.0.2.53:53"), query));
  const std::optional<Bytes> reply = Receive();
  ASSERT_TRUE(reply);
  const ipstack::PacketInfo info = *ipstack::ParsePacket(*reply);
  EXPECT_EQ(info.SourceEndpoint(), Endpoint("192.0.2.53:53"));  // from where it was asked
  EXPECT_EQ(info.DestinationEndpoint(), Endpoint("198.18.0.1:40000"));
  const ByteView answer = ByteView(*reply).subspan(info.header_size + 8);
  ASSERT_GE(answer.size(), 12u);
  EXPECT_EQ(answer[0] << 8 | answer[1], 0x1234);
  EXPECT_EQ(answer[3] & 0x0f, 2);  // server failure
  EXPECT_EQ(tunnel_.datagrams, 0);

  // Anything else goes to the dispatcher.
  Send(ipstack::MakeUdpPacket(Endpoint("198.18.0.1:40000"), Endpoint("192.0.2.53:5353"), query));
  for (const TimePoint end = After(5s); tunnel_.datagrams == 0 && Now() < end;) Sleep(5ms);
  EXPECT_EQ(tunnel_.datagrams, 1);
}

TEST_F(MemoryStack, AnswersPingsToTheAdaptersOwnAddresses) {
  const IpAddr client = IpAddr::V4(198, 18, 0, 1);
  const IpAddr own = IpAddr::V4(198, 18, 0, 2);
  // An echo request is a reply of another type, with the checksum to match.
  Bytes request = ipstack::MakeEchoReply(client, own, Bytes{0, 0, 0, 0, 0x42, 0x42, 0, 7, 'x'});
  request[20] = 8;
  request[22] = request[23] = 0;
  const uint16_t checksum =
      ipstack::ChecksumFinish(ipstack::ChecksumAdd(0, ByteView(request).subspan(20)));
  request[22] = uint8_t(checksum >> 8);
  request[23] = uint8_t(checksum);
  Send(request);
  const std::optional<Bytes> reply = Receive();
  ASSERT_TRUE(reply);
  const ipstack::PacketInfo info = *ipstack::ParsePacket(*reply);
  EXPECT_EQ(info.icmp_type, 0);
  EXPECT_EQ(info.source, own);
  EXPECT_EQ(info.destination, client);
}

class MemoryStackWithADatagramWaiting : public MemoryStack {
 protected:
  MemoryStackWithADatagramWaiting()
      : MemoryStack("gvisor", ipstack::MakeUdpPacket(Endpoint("198.18.0.1:40000"),
                                                     Endpoint("192.0.2.7:5353"), AsBytes("ask"))) {}
};

// The stack reads the adapter from its start, before the code that started it has its pointer.
TEST_F(MemoryStackWithADatagramWaiting, SendsTheRepliesToTheFirstDatagram) {
  for (const TimePoint end = After(5s); tunnel_.datagrams == 0 && Now() < end;) Sleep(5ms);
  ASSERT_EQ(tunnel_.datagrams, 1);
  EXPECT_OK(tunnel_.Last()->WriteBack(AsBytes("answer"), NetAddr(Endpoint("192.0.2.7:5353"))));
  const std::optional<Bytes> reply = Receive();
  ASSERT_TRUE(reply);
  const ipstack::PacketInfo info = *ipstack::ParsePacket(*reply);
  EXPECT_EQ(info.SourceEndpoint(), Endpoint("192.0.2.7:5353"));
  EXPECT_EQ(info.DestinationEndpoint(), Endpoint("198.18.0.1:40000"));
  EXPECT_EQ(AsText(ByteView(*reply).subspan(info.header_size + 8)), "answer");
}

class EveryMemoryStack : public MemoryStack, public testing::WithParamInterface<const char*> {
 protected:
  EveryMemoryStack() : MemoryStack(GetParam()) {}
};

// A fragment header that says the datagram is whole, an "atomic fragment", leaves a plain packet.
TEST_P(EveryMemoryStack, TakesAnAtomicFragmentAsAPlainPacket) {
  const Bytes plain = ipstack::MakeUdpPacket(Endpoint("[fdfe::1]:40000"),
                                             Endpoint("[2001:db8::53]:5353"), AsBytes("query"));
  // Next header UDP, offset 0 and no more fragments, between the IPv6 header and the UDP one.
  const Bytes fragment_header = {ipstack::kProtocolUdp, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  Bytes atomic(plain.begin(), plain.begin() + 40);
  atomic.insert(atomic.end(), fragment_header.begin(), fragment_header.end());
  atomic.insert(atomic.end(), plain.begin() + 40, plain.end());
  atomic[5] += 8;  // the payload length
  atomic[6] = 44;
  Send(atomic);
  for (const TimePoint end = After(5s); tunnel_.datagrams == 0 && Now() < end;) Sleep(5ms);
  EXPECT_EQ(tunnel_.datagrams, 1);
}

class MemorySystemStack : public MemoryStack {
 protected:
  MemorySystemStack() : MemoryStack("system", {}, /*listen_on_any=*/true) {}

  static Buffer Segment(const AddrPort& from, const AddrPort& to, uint8_t flags, uint32_t seq,
                        uint32_t ack) {
    return ipstack::BuildTcp(from.addr, to.addr,
                             {.source_port = from.port,
                              .destination_port = to.port,
                              .seq = seq,
                              .ack = ack,
                              .flags = flags,
                              .window = 65535},
                             {});
  }
  // The kernel's side answers a program's SYN, and the stack passes the answer on.
  void Handshake(const AddrPort& program, const AddrPort& target, uint32_t seq, uint32_t answer) {
    Send(Segment(program, target, ipstack::kTcpSyn, seq, 0).view());
    const std::optional<Bytes> syn = Receive();
    ASSERT_TRUE(syn);
    const ipstack::PacketInfo info = *ipstack::ParsePacket(*syn);
    Send(Segment(info.DestinationEndpoint(), info.SourceEndpoint(),
                 ipstack::kTcpSyn | ipstack::kTcpAck, answer, seq + 1)
             .view());
    ASSERT_TRUE(Receive());
  }
};

// Programs whose connections are being made as the stack closes, with the kernel's side answering
// them as it does: each hears that its connection has ended, whether the kernel's answer reached it
// or not, as a program's TCP takes a reset (RFC 9293, 3.10.7.3 and 3.10.7.4).
TEST_F(MemorySystemStack, EachConnectionUnderWayHearsThatItEndsAsTheStackCloses) {
  constexpr uint16_t kPrograms = 100;
  constexpr uint16_t kFirstPort = 20000;
  const AddrPort target = Endpoint("192.0.2.7:80");
  const IpAddr program = IpAddr::V4(198, 18, 0, 1);
  for (uint16_t i = 0; i < kPrograms; ++i) {
    Send(Segment({program, uint16_t(kFirstPort + i)}, target, ipstack::kTcpSyn, i * 1000u, 0)
             .view());
  }
  // The SYNs as the kernel's listener gets them, and its answers.
  std::vector<Buffer> answers;
  for (uint16_t i = 0; i < kPrograms; ++i) {
    const std::optional<Bytes> syn = Receive();
    ASSERT_TRUE(syn) << i;
    const ipstack::PacketInfo info = *ipstack::ParsePacket(*syn);
    answers.push_back(Segment(info.DestinationEndpoint(), info.SourceEndpoint(),
                              ipstack::kTcpSyn | ipstack::kTcpAck, 7777u * i,
                              ipstack::SequenceAfter(*syn, info)));
  }
  std::vector<Bytes> to_programs;
  std::thread drain([&] {
    while (std::optional<Bytes> packet = Receive()) to_programs.push_back(std::move(*packet));
  });
  for (const Buffer& answer : answers) Send(answer.view());
  stack_->Close();
  drain.join();

  // Each program's TCP: a SYN-ACK of its SYN makes the connection, and a reset ends it that
  // acknowledges the SYN, before, or that is at the sequence number that the program waits for,
  // after.
  struct Connection {
    std::optional<uint32_t> expected;
    bool ended = false;
  };
  std::map<uint16_t, Connection> programs;
  for (const Bytes& packet : to_programs) {
    const ipstack::IpPacket ip = test::Must(ipstack::ParseIp(packet));
    const ipstack::TcpSegment tcp = test::Must(ipstack::ParseTcp(ip));
    if (ip.source != target.addr || tcp.source_port != target.port) continue;
    Connection& connection = programs[tcp.destination_port];
    const uint32_t after_syn = (tcp.destination_port - kFirstPort) * 1000u + 1;
    if (connection.ended) continue;
    if (tcp.Has(ipstack::kTcpRst)) {
      connection.ended = connection.expected ? tcp.seq == *connection.expected
                                             : tcp.Has(ipstack::kTcpAck) && tcp.ack == after_syn;
    } else if (tcp.Has(ipstack::kTcpSyn) && !connection.expected && tcp.ack == after_syn) {
      connection.expected = tcp.seq + 1;
    }
  }
  int waiting = 0;
  for (uint16_t port = kFirstPort; port < kFirstPort + kPrograms; ++port) {
    waiting += !programs[port].ended;
  }
  EXPECT_EQ(waiting, 0) << "of " << kPrograms;
}

// A program makes a new connection from the port of one that has ended, to the same server, as a
// program's TCP may: the reset that ends it as the stack closes is at the new connection's sequence
// number, wherever the kernel's side began the one before.
TEST_F(MemorySystemStack, AConnectionFromThePortOfAnEndedOneIsResetAtItsOwnSequence) {
  const AddrPort program = Endpoint("198.18.0.1:30000");
  const AddrPort target = Endpoint("192.0.2.7:80");
  Handshake(program, target, 5000, 0x80000000);
  Handshake(program, target, 90000, 1000);
  stack_->Close();
  const std::optional<Bytes> reset = Receive();
  ASSERT_TRUE(reset);
  const ipstack::IpPacket ip = test::Must(ipstack::ParseIp(*reset));
  const ipstack::TcpSegment tcp = test::Must(ipstack::ParseTcp(ip));
  EXPECT_TRUE(tcp.Has(ipstack::kTcpRst));
  EXPECT_EQ(tcp.destination_port, program.port);
  EXPECT_EQ(tcp.seq, 1001u);
}

// A namespace of the test's own, where the system stack's NAT address is one of the machine's, so
// that the test can play the kernel's side of a connection as the stack's listener takes it.
struct NatAddressOfOurOwn {
  NatAddressOfOurOwn() { ns.Ip({"address", "add", "198.18.0.2/32", "dev", "lo"}); }
  const test::Namespace ns{"tunnat"};
  const test::InNamespace inside{ns};
};

class KernelSideSystemStack : protected NatAddressOfOurOwn, public MemorySystemStack {
 protected:
  static constexpr uint16_t kFirstNatPort = 10000;

  // The kernel's side of a program's connection, as the stack's listener takes it: from the NAT
  // address and the first NAT port, which every connection between one program's endpoints shares.
  int ConnectAsKernel(const AddrPort& listener) const {
    const int fd = test::KernelSocket(ns, SOCK_STREAM);
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in6 from = test::KernelAddress({IpAddr::V4(198, 18, 0, 2), kFirstNatPort});
    const sockaddr_in6 to = test::KernelAddress(listener);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    return fd;
  }
  // The listener's endpoint, from the SYN that the stack passes on for a program.
  AddrPort SendSyn(const AddrPort& program, const AddrPort& target, uint32_t seq) {
    Send(Segment(program, target, ipstack::kTcpSyn, seq, 0).view());
    const std::optional<Bytes> syn = Receive();
    EXPECT_TRUE(syn);
    if (!syn) return {};
    const ipstack::PacketInfo info = *ipstack::ParsePacket(*syn);
    EXPECT_EQ(info.SourceEndpoint(), AddrPort(IpAddr::V4(198, 18, 0, 2), kFirstNatPort));
    return {IpAddr::V4(198, 18, 0, 2), info.destination_port};
  }
};

// A program makes a new connection from the port of one that has ended, to the same server, while
// the engine is still busy with the one before, as with a dial that takes its time: the one before
// ends after the new one has begun, and the new one still ends with the stack, which closes it, as
// TUN mode is switched off.
TEST_F(KernelSideSystemStack, ANewConnectionOnTheEndpointsOfOneStillServedEndsWithTheStack) {
  const AddrPort program = Endpoint("198.18.0.1:30000");
  const AddrPort target = Endpoint("192.0.2.7:80");
  Event first_released;
  Event second_ended;
  std::atomic<int> served = 0;
  std::atomic<int> ended = 0;
  tunnel_.serve_tcp = [&](const StreamPtr& conn) {
    if (served++ == 0) {
      (void)first_released.Wait(Context().WithTimeout(10s));
    } else {
      Buffer room(16);
      while (conn->Read(room.span())) {
      }
      second_ended.Set();
    }
    ++ended;
  };
  int second = -1;
  const ScopeExit finished([&] {
    first_released.Set();
    if (second >= 0) close(second);
    (void)test::WaitFor([&] { return ended == served; });
  });

  const AddrPort listener = SendSyn(program, target, 5000);
  const int first = ConnectAsKernel(listener);
  ASSERT_TRUE(test::WaitFor([&] { return served == 1; }));
  // The program's end of the first reaches the kernel's, which forgets it at once.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  setsockopt(first, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(first);

  ASSERT_EQ(SendSyn(program, target, 90000), listener);
  second = ConnectAsKernel(listener);
  ASSERT_TRUE(test::WaitFor([&] { return served == 2; }));
  first_released.Set();
  ASSERT_TRUE(test::WaitFor([&] { return ended == 1; }));
  Sleep(100ms);  // for the stack to hear that the handler is done with it

  stack_->Close();
  EXPECT_OK(second_ended.Wait(Context().WithTimeout(3s)));
}

INSTANTIATE_TEST_SUITE_P(Stacks, EveryMemoryStack, testing::Values("gvisor", "system"));

}  // namespace
}  // namespace kestrune::tun
