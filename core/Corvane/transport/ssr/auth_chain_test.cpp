#include "core/Corvane/transport/socks5/addr.h"
#include "core/Corvane/transport/ssr/protocol.h"
#include "core/wire/crypto/digest.h"
#include "tests/support/hex.h"
#include "tests/support/result_matchers.h"
#include "tests/support/ssr/server_side.h"
#include "tests/support/streams.h"

namespace kestrune::ssr {
namespace {

using namespace test;

const Bytes kKey = Bytes(16, 0x11);
const Bytes kIv = Bytes(16, 0x22);
const Bytes kIPv4Address = Hex("01 c0000201 01bb");

ProtocolPtr Chain(std::string_view name) {
  return Must(PickProtocol(name, {crypto::ToSecret(kKey), 0, "7:user key"}));
}

// What a connection writes for its first write and then for `more`.
std::pair<Bytes, Bytes> Written(std::string_view name, size_t more) {
  const auto wire = std::make_shared<ScriptedStream>();
  const StreamPtr conn = Chain(name)->StreamConn(wire, kIv);
  EXPECT_OK(conn->Write(kIPv4Address));
  const Bytes request = wire->written();
  if (more > 0) {
    EXPECT_OK(conn->Write(Bytes(more, 3)));
  }
  return {request, ToBytes(ByteView(wire->written()).subspan(request.size()))};
}

TEST(AuthChain, SendsAHeaderAndTheHeadInAMaskedPacket) {
  for (int i = 0; i < 20; ++i) {
    const Bytes request = Written("auth_chain_a", 0).first;
    ASSERT_GE(request.size(), 36 + 11);
    Bytes request_key = kIv;
    Append(request_key, kKey);
    const Bytes hash = crypto::Hmac(crypto::Hash::kMd5, request_key, {ByteView(request).first(4)});
    EXPECT_EQ(ToBytes(ByteView(request).subspan(4, 8)), ToBytes(ByteView(hash).first(8)));
    // The head's length is masked with the end of that hash, and padding of up to 1020 bytes lies
    // around the head.
    const uint16_t mask = LoadLittleEndian<uint16_t>(ByteView(hash).subspan(14));
    EXPECT_EQ(LoadLittleEndian<uint16_t>(ByteView(request).subspan(36)) ^ mask, 7);
    EXPECT_LE(request.size(), 36 + 11 + 1020);
  }
}

TEST(AuthChain, PadsOnlySmallChunks) {
  struct Case {
    std::string_view name;
    size_t write;
    size_t least;
    size_t most;
  };
  const Case cases[] = {
      {"auth_chain_a", 6000, 2 * 2804 + 404, 2 * 2804 + 404 + 1020},
      {"auth_chain_a", 1440, 1444, 1444 + 30},
      {"auth_chain_b", 1440, 1444, 1444},
      {"auth_chain_a", 1441, 1445, 1445},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 20; ++i) {
      const size_t size = Written(c.name, c.write).second.size();
      EXPECT_GE(size, c.least) << c.name << " " << c.write;
      EXPECT_LE(size, c.most) << c.name << " " << c.write;
    }
  }
}

// Takes the client's request, and then gives the server's answer to it.
class Answering final : public Stream {
 public:
  using Answer = std::function<Bytes(ByteView request)>;
  explicit Answering(Answer answer) : answer_(std::move(answer)) {}

  Result<size_t> Read(MutableBytes buffer) override {
    if (!answered_) {
      answered_ = true;
      answer = answer_(written_);
    }
    if (read_ == answer.size()) return Fail(kErrEof);
    const size_t count = CopyBytes(buffer, ByteView(answer).subspan(read_));
    read_ += count;
    return count;
  }
  Status Write(ByteView bytes) override {
    Append(written_, bytes);
    return {};
  }
  void Close() override {}
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }

  Bytes answer;

 private:
  const Answer answer_;
  Bytes written_;
  bool answered_ = false;
  size_t read_ = 0;
};

// Every way of delivering the server's answer gives its payload, or a beginning of it and an
// error; a flipped bit is never read as other bytes. The bits flipped lie more than the largest
// packet before the answer's end, since a length made longer that reaches past the end can only
// read as an answer cut short: the checksum that would tell is never reached.
TEST(AuthChain, DecodesTheServersChainedPacketsHoweverTheyArrive) {
  const Bytes payload = PatternBytes(12000);
  for (const std::string_view name : {"auth_chain_a", "auth_chain_b"}) {
    const auto answer = [&](ByteView request) {
      const auto wire = std::make_shared<ScriptedStream>(request);
      const SsrServerSettings settings{std::string(name), kKey, "7:user key"};
      const StreamPtr server = Must(SsrServerSide(wire, kIv, settings));
      EXPECT_EQ(Must(socks5::ReadAddr(*server)), Must(NetAddr::Parse("192.0.2.1:443")));
      EXPECT_OK(server->Write(payload));
      return wire->written();
    };
    for (size_t mode = 0; mode < 40; ++mode) {
      Faults faults;
      if (mode == 1) faults.max_read = 1;
      if (mode >= 2 && mode < 20) faults.cut_at = mode * 331;
      if (mode >= 20) faults.flip_at = (mode - 20) * 331 + 7;
      const auto source = std::make_shared<Answering>(answer);
      const StreamPtr conn = Chain(name)->StreamConn(WithFaults(source, faults), kIv);
      ASSERT_OK(conn->Write(kIPv4Address));
      Bytes plain;
      Result<size_t> count = 0;
      for (Bytes piece(1000); (count = conn->Read(piece));)
        Append(plain, ByteView(piece).first(*count));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), payload.begin())) << name << " " << mode;
      const size_t fault = std::min(faults.cut_at, faults.flip_at);
      const bool whole = fault >= source->answer.size();
      EXPECT_EQ(plain.size() == payload.size(), whole) << name << " " << mode;
      if (mode >= 20 && !whole) {
        EXPECT_THAT(ErrorText(count), testing::StartsWith("auth_chain decode data wrong"));
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::ssr
