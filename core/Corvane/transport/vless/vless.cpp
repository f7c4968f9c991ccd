#include "core/Corvane/transport/vless/vless.h"

#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>

#include "core/Corvane/transport/vless/vision/vision.h"
#include "core/wire/crypto/secret.h"
#include "core/wire/framing/packets_over_stream.h"
#include "core/wire/framing/preamble.h"

namespace kestrune::vless {
namespace {

constexpr uint8_t kVersion = 0;
constexpr protozero::pbf_tag_type kFlowField = 1;

std::string EncodeAddons(std::string_view flow) {
  std::string addons;
  if (!flow.empty()) protozero::pbf_writer(addons).add_string(kFlowField, flow.data(), flow.size());
  return addons;
}

Result<std::string> DecodeFlow(ByteView addons) try {
  std::string flow;
  protozero::pbf_reader message(AsText(addons).data(), addons.size());
  while (message.next(kFlowField, protozero::pbf_wire_type::length_delimited)) {
    flow = message.get_string();
  }
  return flow;
} catch (const protozero::exception&) {
  return Fail("invalid addons");
}

Result<size_t> PeekResponse(BufferedConn& in) {
  const ByteView start = TRY(in.Peek(2));
  if (start[0] != kVersion) return Fail("unexpected response version");
  return TRY(in.Peek(2 + start[1])).size();
}

// `outer` is the stream that the VLESS `stream` was put on.
Result<StreamPtr> ApplyFlow(StreamPtr stream, StreamPtr outer, const UUID& user,
                            std::string_view flow) {
  if (flow.empty()) return stream;
  if (flow != kVisionFlow) return Fail("unknown flow: {}", flow);
  return TRY(vision::NewConn(std::move(stream), std::move(outer), user), "initialize vision");
}

}  // namespace

Result<StreamPtr> DialConn(StreamPtr conn, const UUID& user, std::string_view flow, Command command,
                           const NetAddr& destination) {
  ByteWriter request;
  request.U8(kVersion).Put(user.bytes).Prefixed(1, AsBytes(EncodeAddons(flow)));
  request.U8(uint8_t(command));
  if (command != Command::kMux) TRY(vmess::WriteAddress(request, destination));
  StreamPtr stream = WithPreamble(conn, {FixedPreamble(request.Take()), PeekResponse, true});
  return ApplyFlow(std::move(stream), std::move(conn), user, flow);
}

Service::Service(const std::vector<User>& users) {
  for (const User& user : users) users_[UUIDMap(user.uuid)] = user;
}

Result<Request> Service::Accept(StreamPtr conn) const {
  const uint8_t version = TRY(ReadU8(*conn));
  if (version != kVersion) return Fail("unknown version: {}", version);
  UUID id;
  TRY(ReadFull(*conn, id.bytes));
  const uint8_t addons_size = TRY(ReadU8(*conn));
  const Bytes addons = TRY(ReadBytes(*conn, addons_size));
  const std::string flow = TRY(DecodeFlow(addons));
  Request request;
  request.command = Command(TRY(ReadU8(*conn)));
  if (request.command != Command::kMux) request.destination = TRY(vmess::ReadAddress(*conn));

  // Every UUID is compared, each in constant time, as the map's lookup would stop at the first
  // byte that differs and so tell a stranger timing his guesses how much of one he has right.
  const User* found = nullptr;
  for (const auto& [known, user] : users_) {
    if (crypto::ConstantTimeEqual(known.bytes, id.bytes)) found = &user;
  }
  if (!found) return Fail("unknown UUID: {}", id);
  const User& user = *found;
  if (!flow.empty() && flow != user.flow) {
    return Fail("flow mismatch: expected {}, but got {}", user.flow.empty() ? "none" : user.flow,
                flow);
  }
  request.user = user.name;
  request.stream =
      TRY(ApplyFlow(WithPreamble(conn, {FixedPreamble({kVersion, 0})}), conn, id, flow));
  if (request.command == Command::kUdp) {
    if (!flow.empty()) return Fail("{} flow does not support UDP", flow);
    request.packets = NewLengthPrefixedPackets(request.stream, request.destination);
  } else if (request.command != Command::kTcp && request.command != Command::kMux) {
    return Fail("unknown command: {}", uint8_t(request.command));
  }
  return request;
}

}  // namespace kestrune::vless
