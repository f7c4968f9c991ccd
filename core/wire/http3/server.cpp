/*
 * Accepts the request streams of one connection and serves each in a task of its own, so that a
 * slow request does not hold up the accepting of others. A task may first offer its stream to the
 * taker; otherwise it reads and checks the head, calls the handler and closes the stream. The
 * tasks share one Session, which keeps the state of the whole connection.
 */
#include "core/wire/http3/server.h"

#include "core/wire/http3/errors.h"

namespace kestrune::http3 {

Status Respond(MessageStream& stream, const http::ResponseHead& head) {
  TRY(head.headers.Validate());
  return stream.WriteHeaders(ResponseFields(head));
}

Status Serve(quic::ConnectionPtr connection, const Handler& handler, Settings ours,
             StreamTaker taker, Duration head_timeout) {
  // Read now, because `ours` is moved into the session below.
  const bool offers_connect = ours.enable_connect_protocol;
  const bool offers_datagrams = ours.h3_datagram;
  SessionPtr session = TRY(Session::Start(connection, Side::kServer, std::move(ours)));
  TaskGroup tasks(connection->context());
  for (;;) {
    auto stream = connection->AcceptStream(tasks.context());
    if (!stream) break;
    const Context& ctx = tasks.context();
    // handler, taker and ctx are held by reference, so the tasks must be over before Serve
    // returns.
    tasks.Spawn([session, stream = *stream, &handler, &taker, &ctx, offers_connect,
                 offers_datagrams, head_timeout] {
      if (head_timeout > Duration::zero()) stream->SetReadDeadline(After(head_timeout));
      auto message = std::make_shared<MessageStream>(session, stream);
      if (taker) {
        const auto type = message->PeekFrameType();
        if (type && *type && **type != kHeaders) {
          // A stream that is taken is not a request: its reads have no head to wait for.
          stream->SetReadDeadline(kNoDeadline);
          if (taker(**type, stream, message->Buffered())) return;
          // The taker declined: the head gets its full time again, counted from now.
          if (head_timeout > Duration::zero()) stream->SetReadDeadline(After(head_timeout));
        }
      }
      auto fields = message->ReadHeaders();
      auto request = fields ? ParseRequest(*fields) : Result<Request>(Fail(fields.error()));
      if (request && !request->protocol.empty() && !offers_connect) {
        request = Fail(kErrMessage);
      }
      if (request) {
        auto length = ContentLength(request->head.headers);
        if (!length) {
          request = Fail(length.error());
        } else if (*length) {
          message->ExpectContentLength(**length);
        }
      }
      if (!request) {
        // The dynamic table is common to all requests, so a section that fails to decode ends the
        // connection; other faults cost this stream alone.
        if (request.error().Is(kErrQpackDecompressionFailed))
          return session->Abort(request.error());
        return message->Abort(request.error());
      }
      if (head_timeout > Duration::zero()) stream->SetReadDeadline(kNoDeadline);
      const auto id = static_cast<uint64_t>(message->id());
      bool datagrams = false;
      if (!request->protocol.empty() && offers_datagrams) {
        // The client's SETTINGS lead its first flight; they are as good as here.
        auto peer = session->PeerSettings(ctx.WithTimeout(std::chrono::seconds(5)));
        // Without settings in those five seconds the request is still served, only without
        // datagrams.
        datagrams = peer && peer->h3_datagram;
      }
      // Done before the handler runs, since datagrams of an unregistered stream are dropped.
      if (datagrams) session->RegisterDatagrams(id);
      ServerRequest served{std::move(*request), message};
      handler(served);
      if (datagrams) session->UnregisterDatagrams(id);
      message->Close();
    });
  }
  tasks.Close();
  return {};
}

}  // namespace kestrune::http3
