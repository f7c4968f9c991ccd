// What an mKCP peer can send: datagrams under the keyless checksum, and the segments inside one,
// each of which must encode back to the bytes it was read from. And what a peer can make of whole
// conversations, a dialled one and a listener's: datagrams sealed as the input's settings ask,
// whose segments' fields the input gives, while the conversations' clock moves as the input says
// and their streams are written and read. What a stream gives must be the peer's data in order, and
// each datagram that our end sends must open to one segment whose data is what was written.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/Corvane/transport/mkcp/dial.h"
#include "tests/fuzz/protocols/drain.h"

namespace kestrune::test {
namespace {

using mkcp::AckSegment;
using mkcp::CommandSegment;
using mkcp::DataSegment;
using mkcp::Segment;

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "mkcp: %s\n", what);
  std::abort();
}

void Segments(ByteView bytes) {
  while (true) {
    const ByteView before = bytes;
    const std::optional<Segment> segment = mkcp::ReadSegment(bytes);
    if (!segment) return;
    const ByteView taken = before.first(before.size() - bytes.size());
    Bytes again(mkcp::ByteSize(*segment));
    mkcp::Serialize(*segment, again);
    Require(std::ranges::equal(again, taken), "a segment encodes to other bytes");
  }
}

void Datagram(const FuzzInput& in) {
  Result<mkcp::Authenticator> checksum = mkcp::Authenticator::New(mkcp::Config{});
  Bytes datagram(in.bytes.begin(), in.bytes.end());
  if (const Result<MutableBytes> plain = checksum->Open(datagram)) Segments(*plain);
}

void Segments(const FuzzInput& in) { Segments(in.bytes); }

// The peer's data of number n is n's pattern, and what a stream is written with is the pattern of
// its offsets, so that any byte out of place shows.
uint8_t DataByte(uint32_t number, size_t i) { return uint8_t(number * 131 + i * 7 + (i >> 8)); }
uint8_t WrittenByte(size_t offset) { return uint8_t(offset * 13 + (offset >> 8)); }

// Writes of one segment each, few enough that none waits for room.
constexpr size_t kMaxWrites = 1000;

// The settings, from two bytes: the header, the seed, congestion control, the TTI and a small MTU,
// then the capacities, which give the windows.
mkcp::Config ReadConfig(ByteReader& script) {
  static constexpr const char* kHeaders[] = {"none",         "srtp", "utp",
                                             "wechat-video", "dtls", "wireguard"};
  static constexpr uint32_t kTtis[] = {10, 20, 50, 100};
  const uint8_t a = script.U8().value_or(0);
  const uint8_t b = script.U8().value_or(0);
  return {.mtu = a & 0x80 ? 600u : 0u,
          .tti = kTtis[a >> 5 & 3],
          .uplink_capacity = b & 15u,
          .downlink_capacity = uint32_t(b >> 4),
          .congestion = (a & 0x10) != 0,
          .seed = a & 8 ? "fuzz" : "",
          .header = kHeaders[(a & 7) % 6]};
}

// A sequence number or the like: a byte up to 0xef as it is, up to 0xfe that far below 2^32 so
// that numbers wrap, and after 0xff the four bytes that follow.
uint32_t Number(ByteReader& script) {
  const uint8_t small = script.U8().value_or(0);
  if (small < 0xf0) return small;
  if (small < 0xff) return uint32_t(0xef - small);
  return script.U32().value_or(0);
}

// A timestamp: four times a byte before now, or after 0xff the four bytes that follow.
uint32_t Stamp(ByteReader& script, uint32_t now) {
  const uint8_t small = script.U8().value_or(0);
  return small < 0xff ? now - 4u * small : script.U32().value_or(0);
}

// One conversation as the peer sees it, under the peer socket's lock. Once our end has opened a
// second one for its address and id, the two can't be told apart, and their streams go unchecked.
struct Expected {
  std::map<uint32_t, size_t> incoming;              // the size of each number's data
  int opened = 0;                                   // by our end
  std::vector<std::pair<size_t, size_t>> outgoing;  // each written segment's offset and size
  size_t written = 0;
  uint32_t read_number = 0;  // where the stream has been read to
  size_t read_offset = 0;
};

// Where the peer sends from: the dialled conversation's server, or a second address.
AddrPort PeerAddr(bool second) { return {IpAddr::LoopbackV4(), uint16_t(second ? 3 : 2)}; }

// The peer, as our end's socket: it hands over one datagram at a time, each taken before the next
// goes, and takes our end's datagrams, each of which must open to one segment of a conversation
// that the peer has spoken in.
class PeerSocket final : public PeerEnd<PacketStream> {
 public:
  explicit PeerSocket(const mkcp::Config& config)
      : sealer_(*mkcp::Authenticator::New(config)),
        header_(mkcp::PacketHeader::New(config.header)),
        reader_(*mkcp::Authenticator::New(config), mkcp::PacketHeader::New(config.header)) {}

  using Key = std::pair<uint16_t, uint16_t>;  // the peer's port and the conversation

  // Until our end has taken it and come back for more, or closed.
  void Deliver(Bytes datagram, AddrPort from) {
    std::unique_lock lock(mutex_);
    queued_ = Packet{.data = Buffer::CopyOf(datagram), .addr = from};
    changed_.NotifyAll();
    changed_.Wait(lock, [&] { return closed_ || (!queued_ && waiting_); });
  }

  Result<Packet> ReadPacket() override {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.NotifyAll();
    changed_.Wait(lock, [&] { return closed_ || queued_; });
    waiting_ = false;
    if (closed_) return Fail(kErrClosed);
    return std::move(*std::exchange(queued_, std::nullopt));
  }

  // Refuses nothing until closed, and then everything, as a socket does.
  Status WriteTo(ByteView payload, const NetAddr& to) override {
    const std::lock_guard lock(mutex_);
    if (closed_) return Fail(kErrClosed);
    Bytes copy(payload.begin(), payload.end());
    const std::vector<Segment> segments = reader_.Read(copy);
    Require(segments.size() == 1, "a datagram of ours holds other than one segment");
    if (const auto* data = std::get_if<DataSegment>(&segments[0])) {
      const auto found = conversations_.find({to.endpoint().port, data->conv});
      Require(found != conversations_.end(), "data goes that nobody wrote");
      const Expected& expected = found->second;
      if (expected.opened > 1) return {};
      Require(data->number < expected.outgoing.size(), "data goes that nobody wrote");
      const auto [offset, size] = expected.outgoing[data->number];
      Require(data->payload.size() == size, "data goes cut");
      for (size_t i = 0; i < size; ++i) {
        Require(data->payload[i] == WrittenByte(offset + i), "data goes that nobody wrote");
      }
    }
    return {};
  }

  // The segment that the script describes next, from the peer at `port` to `conv` or, should the
  // script say, to `other`, with `now` for its timestamps.
  Segment NextSegment(ByteReader& script, uint16_t port, uint16_t conv, uint16_t other,
                      uint32_t now) {
    const uint8_t kind = script.U8().value_or(0);
    conv = kind & 4 ? other : conv;
    const uint8_t option = (kind & 8 ? mkcp::kOptionClose : 0) | (kind & 0x80);
    switch (kind & 3) {
      case 0: {
        DataSegment data{.conv = conv, .option = option};
        data.number = Number(script);
        data.sending_next = Number(script);
        data.timestamp = Stamp(script, now);
        const size_t size = 8u * script.U8().value_or(0);
        const std::lock_guard lock(mutex_);
        const size_t fixed =
            conversations_[{port, conv}].incoming.try_emplace(data.number, size).first->second;
        for (size_t i = 0; i < fixed; ++i) data.payload.push_back(DataByte(data.number, i));
        return data;
      }
      case 1: {
        AckSegment ack{.conv = conv, .option = option};
        ack.receiving_window = Number(script);
        ack.receiving_next = Number(script);
        ack.timestamp = Stamp(script, now);
        for (uint8_t count = script.U8().value_or(0); count > 0 && !script.empty(); --count) {
          ack.numbers.push_back(Number(script));
        }
        return ack;
      }
      default: {
        CommandSegment command{.conv = conv, .option = option};
        // Not the data's or an ack's, whose fields lie elsewhere.
        command.command = kind & 1      ? uint8_t(2 + script.U8().value_or(0) % 254)
                          : kind & 0x10 ? uint8_t(mkcp::kCommandTerminate)
                                        : uint8_t(mkcp::kCommandPing);
        command.sending_next = Number(script);
        command.receiving_next = Number(script);
        command.peer_rto = 16u * script.U8().value_or(0);
        return command;
      }
    }
  }

  // The segments in one datagram, as a peer may send them.
  Bytes Seal(const std::vector<Segment>& segments) {
    Bytes plain;
    for (const Segment& segment : segments) {
      const size_t at = plain.size();
      plain.resize(at + ByteSize(segment));
      Serialize(segment, MutableBytes(plain).subspan(at));
    }
    const size_t head = header_.size();
    Bytes datagram(head + sealer_.nonce_size() + sealer_.overhead() + plain.size());
    header_.Serialize(MutableBytes(datagram).first(head));
    sealer_.Seal(MutableBytes(datagram).subspan(head), plain);
    return datagram;
  }

  // Writes `size` bytes to the conversation, which are known before our end can send them.
  void Write(Key key, size_t size, mkcp::Conn& conn) {
    size_t offset;
    {
      const std::lock_guard lock(mutex_);
      Expected& expected = conversations_[key];
      offset = expected.written;
      expected.outgoing.emplace_back(offset, size);
    }
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = WrittenByte(offset + i);
    const bool taken = bool(conn.Write(bytes));
    const std::lock_guard lock(mutex_);
    Expected& expected = conversations_[key];
    if (taken) {
      expected.written += size;
    } else {
      expected.outgoing.pop_back();
    }
  }

  // What the conversation's stream gave next must carry on the peer's data.
  void Read(Key key, ByteView bytes) {
    const std::lock_guard lock(mutex_);
    Expected& expected = conversations_[key];
    if (expected.opened > 1) return;
    for (const uint8_t byte : bytes) {
      while (true) {
        const auto found = expected.incoming.find(expected.read_number);
        Require(found != expected.incoming.end(), "the stream gives what the peer never sent");
        if (expected.read_offset < found->second) break;
        ++expected.read_number;
        expected.read_offset = 0;
      }
      Require(byte == DataByte(expected.read_number, expected.read_offset++),
              "the stream gives the peer's data out of order");
    }
  }

  // Our end has opened a conversation of the key.
  void Opened(Key key) {
    const std::lock_guard lock(mutex_);
    ++conversations_[key].opened;
  }

  // Datagrams as they are, but for those that open to data that the peer can't know.
  void DeliverRaw(Bytes datagram, AddrPort from) {
    {
      const std::lock_guard lock(mutex_);
      Bytes copy = datagram;
      for (const Segment& segment : reader_.Read(copy)) {
        if (std::holds_alternative<DataSegment>(segment)) return;
      }
    }
    Deliver(std::move(datagram), from);
  }

 private:
  mkcp::Authenticator sealer_;
  mkcp::PacketHeader header_;
  mkcp::PacketReader reader_;
  std::map<Key, Expected> conversations_;
  std::optional<Packet> queued_;
  bool waiting_ = false;
};

// Reads a conversation's stream as often as the script allows, then to its end, and has the peer
// check each piece.
class StreamReader {
 public:
  StreamReader(std::shared_ptr<PeerSocket> peer, mkcp::ConnPtr conn)
      : peer_(std::move(peer)),
        conn_(std::move(conn)),
        key_{conn_->RemoteAddr().endpoint().port, conn_->conv()} {}

  static std::shared_ptr<StreamReader> Start(std::shared_ptr<PeerSocket> peer, mkcp::ConnPtr conn) {
    auto reader = std::make_shared<StreamReader>(std::move(peer), std::move(conn));
    reader->peer_->Opened(reader->key_);
    Spawn([reader] { reader->Run(); });
    return reader;
  }

  void Allow(size_t size) {
    const std::lock_guard lock(mutex_);
    sizes_.push_back(size);
    changed_.NotifyAll();
  }

  void ReadToEnd() {
    const std::lock_guard lock(mutex_);
    to_end_ = true;
    changed_.NotifyAll();
  }

  const mkcp::ConnPtr& conn() const { return conn_; }
  PeerSocket::Key key() const { return key_; }

 private:
  void Run() {
    Bytes buffer;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        changed_.Wait(lock, [&] { return to_end_ || !sizes_.empty(); });
        if (sizes_.empty()) {
          buffer.resize(4096);
        } else {
          buffer.resize(sizes_.front());
          sizes_.pop_front();
        }
      }
      const Result<size_t> count = conn_->Read(buffer);
      if (!count) return;
      peer_->Read(key_, ByteView(buffer).first(*count));
    }
  }

  const std::shared_ptr<PeerSocket> peer_;
  const mkcp::ConnPtr conn_;
  const PeerSocket::Key key_;
  std::mutex mutex_;
  Condition changed_;
  std::deque<size_t> sizes_;
  bool to_end_ = false;
};

// The clock of the conversations, which moves only when the script says.
class ScriptClock {
 public:
  mkcp::Conn::Clock clock() const {
    return [start = start_, elapsed = elapsed_] {
      return start + std::chrono::milliseconds(elapsed->load());
    };
  }
  uint32_t now() const { return uint32_t(elapsed_->load()); }
  // A byte: up to 0x7f milliseconds as it is, above that in steps of a quarter second, so that a
  // few reach the half minute of silence after which a conversation is given up on.
  void Advance(uint8_t step) { *elapsed_ += step < 0x80 ? step : (step - 0x7f) * 256; }

 private:
  const TimePoint start_ = Now();
  const std::shared_ptr<std::atomic<int64_t>> elapsed_ = std::make_shared<std::atomic<int64_t>>(0);
};

// The script after the settings: steps, each a byte whose low three bits say what it is.
//   0 to 2: a datagram of one to four segments, as bits 3 and 4 say, from the second address with
//           bit 5. Each segment is a byte of kind (the low two bits data, ack, ping or terminate
//           as bit 4 says, or a command of the next byte; bit 2 to the other conversation; bit 3
//           the close option and bit 7 an unknown one) and its fields: for data the number, the
//           sending number, a timestamp and the size in eights, which the number's first segment
//           fixes; for an ack the window, the next number, a timestamp, a count and that many
//           numbers; for a command the sending and receiving numbers and the RTO in sixteenths
//   3: the clock moves as the next byte says, and the conversations run their timers
//   4: a write of one segment, of twice the next byte and one, to the conversation that the high
//      bits choose among those that our end has opened
//   5: a read of up to eight times the next byte and eight from that conversation's stream
//   6: that conversation closes
//   7: a datagram of the bytes that follow a byte of their length, from either address, unless
//      they open to data
class Script {
 public:
  Script(ByteView bytes) : script_(bytes), config_(ReadConfig(script_)) {}

  const mkcp::Config& config() const { return config_; }

  // Runs the steps against the conversations that `conversations` gives as it runs.
  template <typename Conversations>
  void Run(PeerSocket& peer, ScriptClock& clock, uint16_t conv, uint16_t other,
           const Conversations& conversations) {
    size_t writes = 0;
    while (!script_.empty()) {
      const uint8_t step = *script_.U8();
      const bool second = (step & 0x20) != 0;
      switch (step & 7) {
        case 3: {
          clock.Advance(script_.U8().value_or(0));
          for (const auto& reader : conversations()) reader->conn()->Flush();
          break;
        }
        case 4:
        case 5:
        case 6: {
          const uint8_t size = (step & 7) == 6 ? 0 : script_.U8().value_or(0);
          const auto all = conversations();
          if (all.empty()) break;
          const auto& reader = all[(step >> 3) % all.size()];
          if ((step & 7) == 4 && writes++ < kMaxWrites) {
            peer.Write(reader->key(), 2u * size + 1, *reader->conn());
          } else if ((step & 7) == 5) {
            reader->Allow(8u * size + 8);
          } else if ((step & 7) == 6) {
            reader->conn()->Close();
          }
          break;
        }
        case 7: {
          const Result<ByteView> raw = script_.Prefixed(1);
          if (!raw) return;
          peer.DeliverRaw(Bytes(raw->begin(), raw->end()), PeerAddr(second));
          break;
        }
        default: {
          std::vector<Segment> segments;
          const uint16_t port = PeerAddr(second).port;
          for (int i = 0; i <= (step >> 3 & 3); ++i) {
            segments.push_back(peer.NextSegment(script_, port, conv, other, clock.now()));
          }
          peer.Deliver(peer.Seal(segments), PeerAddr(second));
        }
      }
    }
  }

 private:
  ByteReader script_;
  const mkcp::Config config_;
};

// A dialled conversation, whose server is the peer.
void Dialled(const FuzzInput& in) {
  Script script(in.bytes);
  const auto peer = std::make_shared<PeerSocket>(script.config());
  ScriptClock clock;
  const Result<mkcp::ConnPtr> conn =
      mkcp::Dial(peer, PeerAddr(false), script.config(), clock.clock());
  if (!conn) return;
  const uint16_t conv = (*conn)->conv();
  const std::vector readers{StreamReader::Start(peer, *conn)};
  script.Run(*peer, clock, conv, conv ^ 0x5a5a, [&] { return readers; });
  (*conn)->Terminate();
  readers[0]->ReadToEnd();
}

// A listener, to which the peer speaks from two addresses in two conversations each.
void Listened(const FuzzInput& in) {
  Script script(in.bytes);
  const auto peer = std::make_shared<PeerSocket>(script.config());
  ScriptClock clock;
  const Result<mkcp::ListenerPtr> listener =
      mkcp::Listener::Listen(peer, script.config(), clock.clock());
  if (!listener) return;
  struct Accepted {
    std::mutex mutex;
    std::vector<std::shared_ptr<StreamReader>> readers;
  };
  const auto accepted = std::make_shared<Accepted>();
  // Once the listener has closed, its conversations end and their streams are read to the end.
  Spawn([listener = *listener, peer, accepted] {
    while (const Result<StreamPtr> stream = listener->Accept()) {
      auto reader = StreamReader::Start(peer, std::static_pointer_cast<mkcp::Conn>(*stream));
      const std::lock_guard lock(accepted->mutex);
      accepted->readers.push_back(std::move(reader));
    }
    const std::lock_guard lock(accepted->mutex);
    for (const auto& reader : accepted->readers) {
      reader->conn()->Terminate();
      reader->ReadToEnd();
    }
  });
  script.Run(*peer, clock, 1, 2, [&] {
    const std::lock_guard lock(accepted->mutex);
    return accepted->readers;
  });
  (*listener)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunChosen(data, size, {Datagram, Segments, Dialled, Listened});
}

}  // namespace kestrune::test
