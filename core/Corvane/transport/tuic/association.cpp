#include "core/Corvane/transport/tuic/association.h"

#include "core/wire/quic/errors.h"

namespace kestrune::tuic {

Association::~Association() {
  // A socket dropped without Close still gives its count back.
  if (!closed_.exchange(true) && settings_.on_close) settings_.on_close();
}

Result<kestrune::Packet> Association::ReadPacket() {
  if (!settings_.inbox) return Fail(kErrClosed);
  for (;;) {
    const kestrune::Packet command = TRY(settings_.inbox->Read());
    if (std::optional<kestrune::Packet> packet = Receive(command.data.view())) {
      return std::move(*packet);
    }
  }
}

Status Association::WriteTo(ByteView payload, const NetAddr& to) {
  TRY(CheckSize(payload));
  if (closed_) return Fail(kErrClosed);
  if (settings_.write_closed && settings_.write_closed->load()) {
    Close();
    return Fail(kErrClosed);
  }
  const Status sent = [&]() -> Status {
    const Address address = TRY(Address::FromNetAddr(to));
    return Send(payload, address);
  }();
  if (settings_.after_write) settings_.after_write(sent);
  return sent;
}

Status Association::SendOnStream(ByteView command) const {
  const quic::StreamPtr stream = TRY(settings_.connection->OpenUniStream());
  const Status written = stream->Write(command);
  (void)stream->CloseWrite();
  return written;
}

void Association::Close() {
  if (closed_.exchange(true)) return;
  const Status closed = CloseOnce();
  if (settings_.after_write) settings_.after_write(closed);
  if (settings_.on_close) settings_.on_close();
}

Status Association::CloseOnce() {
  if (!settings_.inbox) return {};
  settings_.inbox->Close();
  return SendOnStream(Dissociate());
}

Status ReplyStatus(Status sent) {
  if (sent) return sent;
  // No stream to carry it yet, where each reply takes one: lost, as a congested path loses it and
  // as a full datagram queue drops.
  if (sent.error().Is(quic::kErrStreamLimit)) return {};
  if (!sent.error().Is(quic::kErrDatagramTooLarge)) return sent;
  return Fail(Error(kErrMessageTooLong, sent.error().text()));
}

void Association::SetReadDeadline(TimePoint deadline) {
  if (settings_.inbox) settings_.inbox->SetReadDeadline(deadline);
}

}  // namespace kestrune::tuic
