#include "core/Corvane/common/net/packet_inbox.h"

namespace kestrune {

Status PacketInbox::Put(ByteView payload, const NetAddr& from) {
  const std::lock_guard lock(mutex_);
  if (closed_) return Fail(kErrClosed);
  if (packets_.size() < limit_) packets_.push_back({Buffer::CopyOf(payload), from});
  changed_.NotifyAll();
  return {};
}

Result<Packet> PacketInbox::Read() {
  std::unique_lock lock(mutex_);
  TRY(read_deadline_.Wait(lock, changed_, [&] { return closed_ || !packets_.empty(); }));
  if (closed_) return Fail(kErrClosed);
  Packet packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

void PacketInbox::Close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  packets_.clear();
  changed_.NotifyAll();
}

void PacketInbox::SetReadDeadline(TimePoint deadline) {
  const std::lock_guard lock(mutex_);
  read_deadline_.Set(deadline, changed_);
}

}  // namespace kestrune
