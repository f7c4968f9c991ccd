// The user-space stack over an adapter in memory: what the handler answers itself, and what it
// passes on.
#include "core/Corvane/listener/tun/user_stack.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/Corvane/listener/tun/options.h"
#include "core/runtime/task.h"
#include "core/wire/ipstack/packet/packet.h"
#include "tests/support/result_matchers.h"

namespace kestrune::tun {
namespace {

class Recorder final : public Tunnel {
 public:
  void HandleTCPConn(StreamPtr conn, MetadataPtr) override { conn->Close(); }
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
};

AddrPort Endpoint(std::string_view text) { return *AddrPort::Parse(text); }

class MemoryStack : public testing::Test {
 protected:
  // The system stacks listen for TCP on the adapter's own addresses, which are not this machine's:
  // they get none, and so run without TCP.
  // `waiting` is on the adapter before the stack starts.
  explicit MemoryStack(std::string_view stack = "gvisor", ByteView waiting = {}) {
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
    if (stack != "gvisor") addresses.inet4_address.clear();
    stack_ = test::Must(NewStack(
        stack,
        {.device = memory_.adapter.get(), .driver = addresses, .handler = std::move(handler)}));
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
  // The next packet that the stack sends, or none within the limit.
  std::optional<Bytes> Receive() {
    Bytes packet(2048);
    for (const TimePoint end = After(5s); Now() < end; Sleep(5ms)) {
      const platform::SocketResult read = platform::ReadDevicePacket(memory_.far_end, packet);
      if (read.would_block) continue;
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

INSTANTIATE_TEST_SUITE_P(Stacks, EveryMemoryStack, testing::Values("gvisor", "system"));

}  // namespace
}  // namespace kestrune::tun
