#include "core/wire/kcp/fec.h"

namespace kestrune::kcp {
namespace {

// A group whose data shards took longer than this gets no parity: it would come too late to help.
constexpr Duration kMaxEncodeLatency = 500ms;
// Older groups than this many behind the newest are given up.
constexpr uint32_t kGroupsKept = 3;
// A group that has heard nothing for this long will not be whole.
constexpr Duration kGroupPatience = 1s;

uint32_t Paws(const ReedSolomon& code) {
  const uint32_t total = code.data_shards() + code.parity_shards();
  return 0xffffffffu / total * total;
}

void PutHeader(MutableBytes at, uint32_t seqid, uint16_t flag) {
  StoreLittleEndian<uint32_t>(at, seqid);
  StoreLittleEndian<uint16_t>(at.subspan(4), flag);
}

}  // namespace

bool IsFecPacket(ByteView packet) {
  if (packet.size() < kFecHeaderSize) return false;
  const uint16_t flag = LoadLittleEndian<uint16_t>(packet.subspan(4));
  return flag == kFecData || flag == kFecParity;
}

FecEncoder::FecEncoder(ReedSolomon code) : code_(std::move(code)), paws_(Paws(code_)) {}

void FecEncoder::Encode(ByteView kcp, size_t headroom, std::vector<Buffer>& out) {
  const size_t ds = code_.data_shards();
  const size_t ps = code_.parity_shards();
  Buffer& packet = out.emplace_back(headroom + kFecDataHeaderSize + kcp.size());
  MutableBytes bytes = packet.span().subspan(headroom);
  PutHeader(bytes, next_, kFecData);
  StoreLittleEndian<uint16_t>(bytes.subspan(kFecHeaderSize), uint16_t(kcp.size() + 2));
  CopyBytes(bytes.subspan(kFecDataHeaderSize), kcp);
  Advance();

  if (count_++ == 0) group_started_ = Now();
  const bool timely = Now() - group_started_ < kMaxEncodeLatency;
  if (timely) {
    group_.push_back(Buffer::CopyOf(bytes.subspan(kFecHeaderSize)));
    longest_ = std::max(longest_, group_.back().size());
  }
  if (count_ < ds) return;

  if (timely && group_.size() == ds) {
    std::vector<Buffer> padded;
    std::vector<ByteView> data;
    for (Buffer& shard : group_) {
      if (shard.size() < longest_) {
        const size_t size = shard.size();
        MutableBytes tail = shard.Extend(longest_ - size);
        std::fill(tail.begin(), tail.end(), 0);
      }
      data.push_back(shard.view());
    }
    std::vector<MutableBytes> parity;
    for (size_t p = 0; p < ps; ++p) {
      Buffer& shard = out.emplace_back(headroom + kFecHeaderSize + longest_);
      PutHeader(shard.span().subspan(headroom), next_, kFecParity);
      Advance();
      parity.push_back(shard.span().subspan(headroom + kFecHeaderSize));
    }
    code_.Encode(data, parity);
  } else {
    for (size_t p = 0; p < ps; ++p) Advance();
  }
  group_.clear();
  count_ = 0;
  longest_ = 0;
}

void FecEncoder::Idle() {
  if (count_ > 0 && Now() - group_started_ >= kMaxEncodeLatency) group_.clear();
}

void FecDecoder::Idle() {
  const TimePoint now = Now();
  std::erase_if(recent_, [&](const Group& group) { return now - group.touched >= kGroupPatience; });
}

FecDecoder::FecDecoder(ReedSolomon code)
    : code_(std::move(code)),
      paws_(Paws(code_)),
      groups_(paws_ / uint32_t(code_.data_shards() + code_.parity_shards())) {}

FecDecoder::Group* FecDecoder::Find(uint32_t id) {
  for (Group& group : recent_) {
    if (group.id == id) return &group;
  }
  return nullptr;
}

void FecDecoder::Decode(ByteView packet, std::vector<Buffer>& rebuilt) {
  if (packet.size() < kFecHeaderSize) return;
  const uint32_t seqid = LoadLittleEndian<uint32_t>(packet);
  if (seqid >= paws_) return;
  const size_t ds = code_.data_shards();
  const size_t total = ds + code_.parity_shards();
  const uint32_t id = seqid / total;
  const size_t index = seqid % total;
  // How far a group lies behind the newest, on the circle of group numbers.
  const auto behind = [&](uint32_t group) { return (newest_ + groups_ - group) % groups_; };
  if (!any_ || (behind(id) > groups_ / 2)) {
    newest_ = id;
    any_ = true;
  }
  if (behind(id) > kGroupsKept) return;
  while (!recent_.empty() && behind(recent_.front().id) > kGroupsKept) recent_.pop_front();

  Group* group = Find(id);
  if (group == nullptr) {
    group = &recent_.emplace_back();
    group->id = id;
    group->shards.resize(total);
  }
  group->touched = Now();
  if (group->done || !group->shards[index].empty()) return;
  group->shards[index] = Buffer::CopyOf(packet.subspan(kFecHeaderSize));
  if (group->shards[index].empty()) return;
  if (++group->count < ds) return;
  group->done = true;

  size_t longest = 0;
  bool missing = false;
  std::vector<bool> present(total);
  for (size_t i = 0; i < total; ++i) {
    present[i] = !group->shards[i].empty();
    longest = std::max(longest, group->shards[i].size());
    if (i < ds && !present[i]) missing = true;
  }
  if (!missing) {
    group->shards.clear();
    return;
  }
  std::vector<ByteView> shards(total);
  for (size_t i = 0; i < total; ++i) {
    Buffer& shard = group->shards[i];
    if (!present[i]) continue;
    if (shard.size() < longest) {
      const size_t size = shard.size();
      MutableBytes tail = shard.Extend(longest - size);
      std::fill(tail.begin(), tail.end(), 0);
    }
    shards[i] = shard.view();
  }
  std::vector<Buffer> outputs(ds);
  std::vector<MutableBytes> targets(ds);
  for (size_t i = 0; i < ds; ++i) {
    if (present[i]) continue;
    outputs[i] = Buffer(longest);
    targets[i] = outputs[i].span();
  }
  if (!code_.ReconstructData(shards, present, targets)) return;
  for (size_t i = 0; i < ds; ++i) {
    if (present[i]) continue;
    const ByteView shard = outputs[i].view();
    if (shard.size() < 2) continue;
    const size_t size = LoadLittleEndian<uint16_t>(shard);
    if (size < 2 || size > shard.size()) continue;
    rebuilt.push_back(Buffer::CopyOf(shard.subspan(2, size - 2)));
  }
  group->shards.clear();
}

}  // namespace kestrune::kcp
