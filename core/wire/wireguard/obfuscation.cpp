#include "core/wire/wireguard/obfuscation.h"

#include <chrono>

#include "base/encoding.h"
#include "base/text.h"
#include "core/wire/wireguard/config.h"
#include "platform/random.h"

namespace kestrune::wireguard {
namespace {

constexpr size_t kMaxPacket = kMaxSegmentSize;
// No socket sends a datagram in less: a call to the system and the network stack's work for it.
constexpr Duration kFastestSend = std::chrono::microseconds(1);
constexpr std::array<size_t, 4> kMessageSizes = {kInitiationSize, kResponseSize, kCookieReplySize,
                                                 kMinTransportSize};

constexpr auto Number = ParseNumber;

Result<HeaderRange> ParseRange(std::string_view key, std::string_view text) {
  const CutText parts = Cut(text, "-");
  HeaderRange range;
  range.low = uint32_t(TRY(Number(key, Trim(parts.before), UINT32_MAX)));
  range.high = parts.found ? uint32_t(TRY(Number(key, Trim(parts.after), UINT32_MAX))) : range.low;
  if (range.low > range.high) return Fail("invalid {}: {}", key, text);
  return range;
}

void FillFrom(MutableBytes bytes, std::string_view alphabet) {
  for (uint8_t& byte : bytes) byte = alphabet[platform::RandomBelow(alphabet.size())];
}

}  // namespace

ByteView Junk::Make(Bytes& datagram) const {
  const size_t size =
      min_size == max_size ? min_size : min_size + platform::RandomBelow(max_size - min_size);
  datagram.resize(size);
  platform::FillRandom(datagram);
  return datagram;
}

Status CheckJunk(uint64_t count, uint64_t max_size, Duration retry_time) {
  if (count > uint64_t(retry_time / kFastestSend)) {
    return Fail("jc {} is more junk than a handshake can send in {} ms", count,
                std::chrono::duration_cast<std::chrono::milliseconds>(retry_time).count());
  }
  if (max_size >= kMaxSegmentSize) {
    return Fail("jmax {} is not below the largest datagram, {} bytes", max_size, kMaxSegmentSize);
  }
  return {};
}

Result<TagProgram> TagProgram::Parse(std::string_view text) {
  TagProgram program;
  size_t total = 0;
  std::string_view rest = Trim(text);
  while (!rest.empty()) {
    if (rest.front() != '<') return Fail("invalid tag in {}", Quote(text));
    const size_t close = rest.find('>');
    if (close == std::string_view::npos) return Fail("unclosed tag in {}", Quote(text));
    const std::string_view inside = Trim(rest.substr(1, close - 1));
    rest = Trim(rest.substr(close + 1));
    const CutText parts = Cut(inside, " ");
    const std::string_view name = parts.before;
    const std::string_view argument = Trim(parts.after);
    Tag tag;
    const auto count = [&]() -> Result<size_t> {
      return size_t(TRY(Number(fmt::format("<{}> length", name), argument, kMaxPacket)));
    };
    if (name == "b") {
      std::string_view hex = argument;
      if (!hex.starts_with("0x") && !hex.starts_with("0X")) {
        return Fail("invalid <b> bytes: {}", argument);
      }
      hex.remove_prefix(2);
      std::string padded = hex.size() % 2 ? "0" + std::string(hex) : std::string(hex);
      tag = {.kind = Tag::kBytes, .bytes = TRY(HexDecode(padded), "invalid <b> bytes")};
      total += tag.bytes.size();
    } else if (name == "r" || name == "rd" || name == "rc") {
      tag = {.kind = name == "r"    ? Tag::kRandom
                     : name == "rd" ? Tag::kDigits
                                    : Tag::kLetters,
             .count = TRY(count())};
      total += tag.count;
    } else if (name == "t" && argument.empty()) {
      tag = {.kind = Tag::kTime};
      total += 4;
    } else if (name == "c" && argument.empty()) {
      tag = {.kind = Tag::kCounter};
      total += 8;
    } else if ((name == "d" || name == "ds") && argument.empty()) {
      continue;  // signature packets carry no data
    } else if (name == "dz") {
      tag = {.kind = Tag::kDataSize, .count = TRY(count())};
      total += tag.count;
    } else {
      return Fail("unsupported tag <{}>", inside);
    }
    if (total > kMaxPacket)
      return Fail("tags of {} make more than {} bytes", Quote(text), kMaxPacket);
    program.tags.push_back(std::move(tag));
  }
  return program;
}

Bytes TagProgram::Build(uint64_t counter) const {
  Bytes out;
  for (const Tag& tag : tags) {
    const size_t at = out.size();
    switch (tag.kind) {
      case Tag::kBytes:
        Append(out, tag.bytes);
        break;
      case Tag::kRandom:
        out.resize(at + tag.count);
        platform::FillRandom(MutableBytes(out).subspan(at));
        break;
      case Tag::kDigits:
        out.resize(at + tag.count);
        FillFrom(MutableBytes(out).subspan(at), "0123456789");
        break;
      case Tag::kLetters:
        out.resize(at + tag.count);
        FillFrom(MutableBytes(out).subspan(at),
                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
        break;
      case Tag::kTime: {
        out.resize(at + 4);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        StoreBigEndian<uint32_t>(MutableBytes(out).subspan(at), uint32_t(seconds.count()));
        break;
      }
      case Tag::kCounter:
        out.resize(at + 8);
        StoreBigEndian<uint64_t>(MutableBytes(out).subspan(at), counter);
        break;
      case Tag::kDataSize:
        out.resize(at + tag.count, 0);
        break;
    }
  }
  return out;
}

Result<bool> Obfuscation::Set(std::string_view key, std::string_view value) {
  if (key.size() != 2 && key != "jmin" && key != "jmax" && key != "itime") return false;
  const char kind = key[0];
  const int n = key.size() == 2 ? key[1] - '0' : 0;
  if (key == "jc") {
    junk_count_ = uint32_t(TRY(Number(key, value, UINT32_MAX)));
  } else if (key == "jmin") {
    junk_min_ = uint32_t(TRY(Number(key, value, kMaxPacket)));
  } else if (key == "jmax") {
    junk_max_ = uint32_t(TRY(Number(key, value, kMaxPacket)));
  } else if (key == "itime") {
    signature_interval_ = std::chrono::seconds(TRY(Number(key, value, INT32_MAX)));
  } else if (kind == 's' && n >= 1 && n <= 4) {
    prefix_[n - 1] = size_t(TRY(Number(key, value, kMaxPacket - kMessageSizes[n - 1])));
  } else if (kind == 'h' && n >= 1 && n <= 4) {
    headers_[n - 1] = TRY(ParseRange(key, value));
  } else if (kind == 'i' && n >= 1 && n <= 5) {
    signatures_[n - 1] = TRY(TagProgram::Parse(value), fmt::format("invalid {}", key));
  } else if (kind == 'j' && n >= 1 && n <= 3) {
    controlled_junk_[n - 1] = TRY(TagProgram::Parse(value), fmt::format("invalid {}", key));
  } else {
    return false;
  }
  enabled_ = true;
  return true;
}

Status Obfuscation::Validate(Duration retry_time) const {
  if (junk_min_ > junk_max_) return Fail("jmin {} is above jmax {}", junk_min_, junk_max_);
  TRY(CheckJunk(junk_count_, junk_max_, retry_time));
  for (size_t i = 0; i < headers_.size(); ++i) {
    for (size_t j = i + 1; j < headers_.size(); ++j) {
      if (headers_[i].low <= headers_[j].high && headers_[j].low <= headers_[i].high) {
        return Fail("h{} and h{} overlap", i + 1, j + 1);
      }
    }
  }
  return {};
}

uint32_t Obfuscation::Header(MessageType type) const {
  const HeaderRange& range = headers_[type - 1];
  if (range.low == range.high) return range.low;
  return uint32_t(platform::RandomBetween(range.low, range.high));
}

std::vector<Bytes> Obfuscation::Signatures(TimePoint now, uint64_t counter) {
  std::vector<Bytes> datagrams;
  if (!enabled_) return datagrams;
  const bool signatures_due = signature_interval_ == Duration::zero() || !signatures_sent_ ||
                              now - *signatures_sent_ >= signature_interval_;
  if (signatures_due) {
    signatures_sent_ = now;
    for (const auto& program : signatures_) {
      if (program && !program->tags.empty()) datagrams.push_back(program->Build(counter++));
    }
    for (const auto& program : controlled_junk_) {
      if (program && !program->tags.empty()) datagrams.push_back(program->Build(counter++));
    }
  }
  return datagrams;
}

std::optional<DatagramKind> Obfuscation::Classify(ByteView datagram) const {
  for (int kind = 0; kind < 4; ++kind) {
    const size_t prefix = prefix_[kind];
    const size_t size = kMessageSizes[kind];
    const bool fits =
        kind == 3 ? datagram.size() >= prefix + size : datagram.size() == prefix + size;
    if (!fits) continue;
    const ByteView message = datagram.subspan(prefix);
    if (headers_[kind].Contains(LoadLittleEndian<uint32_t>(message))) {
      return DatagramKind{MessageType(kind + 1), message};
    }
  }
  return std::nullopt;
}

}  // namespace kestrune::wireguard
