#include "core/Corvane/transport/tuic/v4/client.h"

#include "core/Corvane/common/net/wrappers.h"
#include "core/Corvane/transport/tuic/client_base.h"
#include "core/Corvane/transport/tuic/v4/association.h"
#include "platform/random.h"

namespace kestrune::tuic::v4 {
namespace {

// Reads the server's Response to the Connect.
Status ReadResponse(Stream& conn) {
  const Result<std::array<uint8_t, 3>> response = ReadArray<3>(conn);
  if (!response) return Fail(response.error());
  if ((*response)[1] != kResponse) return WrongCommand((*response)[1], true);
  if ((*response)[2] == kFailed) return Fail(kErrConnectFailed);
  return {};
}

Status CheckResponse(Stream& conn, Duration timeout) {
  if (timeout > Duration(0)) conn.SetReadDeadline(After(timeout));
  TRY(ReadResponse(conn));
  conn.SetReadDeadline(kNoDeadline);
  return {};
}

class Version final : public ClientVersion {
 public:
  explicit Version(const ClientOption& option) : option_(option) {}

  Status Authenticate(quic::Connection& connection) const override {
    const quic::StreamPtr stream = TRY(connection.OpenUniStream());
    TRY(stream->Write(EncodeAuthenticate(option_.token)));
    return stream->CloseWrite();
  }

  Bytes Connect(const Address& address) const override { return EncodeConnect(address); }

  Result<StreamPtr> Connected(StreamPtr conn) const override {
    if (option_.fast_open) {
      // The first read checks the Response; a refusal fails that read and every later one. The
      // caller's read deadline, which the connection has again afterwards, bounds it too.
      return NewEarlyConn(
          conn, [conn = conn.get(), timeout = option_.request_timeout](TimePoint read_deadline) {
            if (timeout > Duration(0))
              conn->SetReadDeadline(std::min(read_deadline, After(timeout)));
            return ReadResponse(*conn);
          });
    }
    if (const Status checked = CheckResponse(*conn, option_.request_timeout); !checked) {
      conn->Close();
      return Fail(checked.error());
    }
    return conn;
  }

  uint32_t DrawAssociationId() const override {
    return static_cast<uint32_t>(platform::FastRandom() >> 32);
  }
  uint64_t AssociationIds() const override { return uint64_t{1} << 32; }

  PacketStreamPtr NewAssociation(AssociationSettings settings) const override {
    return std::make_shared<Association>(std::move(settings));
  }

 private:
  const ClientOption option_;
};

}  // namespace

ClientPtr NewClient(const ClientOption& option, bool udp, DialFunc dial) {
  return NewVersionClient("TuicV4", 4, option, udp, std::make_shared<Version>(option),
                          std::move(dial));
}

}  // namespace kestrune::tuic::v4
