#include "core/wire/http3/client.h"

#include "core/wire/http3/errors.h"

namespace kestrune::http3 {

Result<std::unique_ptr<Client>> Client::New(quic::ConnectionPtr connection, Settings ours) {
  SessionPtr session = TRY(Session::Start(std::move(connection), Side::kClient, std::move(ours)));
  return std::unique_ptr<Client>(new Client(std::move(session)));
}

Result<MessageStreamPtr> Client::Send(const Context& ctx, const Request& request) {
  const bool extended = !request.protocol.empty();
  bool datagrams = false;
  if (extended) {
    const Settings peer = TRY(session_->PeerSettings(ctx));
    if (!peer.enable_connect_protocol && request.require_extended_connect) {
      return Fail(kErrExtendedConnectRefused);
    }
    datagrams = peer.h3_datagram && session_->settings().h3_datagram;
  }
  TRY(request.head.Validate(), "http3");
  if (session_->GoawayId()) return Fail(kErrGoingAway);
  quic::StreamPtr stream = TRY(session_->connection().OpenStreamSync(ctx));
  if (auto last = session_->GoawayId(); last && static_cast<uint64_t>(stream->id()) >= *last) {
    // The GOAWAY came while the stream opened: the server would not take it.
    stream->CancelWrite(ApplicationCode(Error(kErrRequestCancelled)));
    stream->CancelRead(ApplicationCode(Error(kErrRequestCancelled)));
    return Fail(kErrGoingAway);
  }
  if (datagrams) session_->RegisterDatagrams(static_cast<uint64_t>(stream->id()));
  auto message = std::make_shared<MessageStream>(session_, std::move(stream));
  if (Status written = message->WriteHeaders(RequestFields(request)); !written) {
    message->Abort(Error(kErrRequestCancelled));
    if (datagrams) session_->UnregisterDatagrams(static_cast<uint64_t>(message->id()));
    return Fail(written.error());
  }
  return message;
}

Result<http::ResponseHead> Client::ReadResponse(MessageStream& stream, bool head_request) {
  for (;;) {
    const std::vector<Field> fields = TRY(stream.ReadHeaders());
    http::ResponseHead head = TRY(ParseResponse(fields));
    if (head.status < 200) continue;
    // A response to HEAD, a 204 and a 304 carry no content, whatever their length says.
    const bool has_content = !head_request && head.status != 204 && head.status != 304;
    if (auto length = TRY(ContentLength(head.headers)); length && has_content) {
      stream.ExpectContentLength(*length);
    }
    return head;
  }
}

Result<Client::Response> Client::Fetch(const Context& ctx, const Request& request, ByteView body,
                                       size_t max_body) {
  MessageStreamPtr stream = TRY(Send(ctx, request));
  // The context bounds the whole exchange: a server may take the request and never answer it.
  Result<Response> response = SetupContextForConn(ctx, *stream, [&]() -> Result<Response> {
    TRY(stream->Write(body));
    TRY(stream->CloseWrite());
    Response response;
    response.head = TRY(ReadResponse(*stream, request.head.method == "HEAD"));
    uint8_t buffer[16384];
    for (;;) {
      auto read = stream->Read(buffer);
      if (!read) {
        if (read.error().Is(kErrEof)) break;
        return Fail(read.error());
      }
      if (response.body.size() + *read > max_body) {
        return Fail("http3: response body beyond {} bytes", max_body);
      }
      response.body.insert(response.body.end(), buffer, buffer + *read);
    }
    return response;
  });
  // So that the server stops on what we no longer want.
  if (!response) stream->Abort(Error(kErrRequestCancelled));
  return response;
}

}  // namespace kestrune::http3
