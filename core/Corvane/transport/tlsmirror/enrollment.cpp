#include "core/Corvane/transport/tlsmirror/enrollment.h"

#include <map>
#include <mutex>
#include <set>

#include "base/scope_exit.h"
#include "base/text.h"
#include "core/wire/http/client.h"
#include "core/wire/http/server.h"

namespace kestrune::tlsmirror {
namespace {

constexpr std::string_view kIdentifierLabel =
    ":connection-enrollment-server-identifier-av38NNGF-TJvRw7C3-p8KM8yKd";
constexpr std::string_view kEnrollmentLabel = ":connection-enrollment-re78HQNM-CmpRnPbr-PNJVRMhu";
constexpr Duration kVerifyTimeout = 30s;
// A request is three short fields; nothing near this is ever needed.
constexpr size_t kMaxBody = 64 * 1024;
constexpr int kMaxGroupDepth = 16;

struct Loopback {
  std::map<std::string, bool> by_identifier;
};
constexpr ContextKey<Loopback> kLoopbackKey;
constexpr ContextKey<bool> kEnrollmentBypassKey;

std::string IdentifierText(const PrimaryKey& key) {
  const std::array<uint8_t, 16> id = DeriveSecondaryKey(key, kIdentifierLabel);
  return std::string(AsText(id));
}

std::string EnrollmentKey(const PrimaryKey& key, ByteView client_random, ByteView server_random) {
  return std::string(
      AsText(DeriveEncryptionKey(key, kEnrollmentLabel, client_random, server_random).key));
}

// The carriers registered under each primary key, for the whole process.
class Registry {
 public:
  static Registry& Get() {
    static Registry* const registry = new Registry();
    return *registry;
  }
  bool Add(const std::string& key) {
    const std::lock_guard lock(mutex_);
    return active_.insert(key).second;
  }
  void Remove(const std::string& key) {
    const std::lock_guard lock(mutex_);
    active_.erase(key);
  }
  bool Has(const std::string& key) {
    const std::lock_guard lock(mutex_);
    return active_.contains(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> active_;
};

Result<uint64_t> Varint(ByteReader& reader) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    const uint8_t byte = TRY(reader.U8());
    value |= uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return Fail("tlsmirror: invalid protobuf varint");
}

Status SkipValue(ByteReader& reader, uint64_t field, uint32_t wire_type, int depth) {
  switch (wire_type) {
    case 0:
      TRY(Varint(reader));
      return {};
    case 1:
      return reader.Skip(8);
    case 2:
      return reader.Skip(TRY(Varint(reader)));
    case 3: {
      if (depth >= kMaxGroupDepth) return Fail("tlsmirror: protobuf groups nest too deeply");
      while (true) {
        const uint64_t tag = TRY(Varint(reader));
        if (tag >> 3 == 0) return Fail("tlsmirror: invalid protobuf field number");
        if ((tag & 7) == 4) {
          if (tag >> 3 != field) return Fail("tlsmirror: mismatched protobuf end group");
          return {};
        }
        TRY(SkipValue(reader, tag >> 3, tag & 7, depth + 1));
      }
    }
    case 4:
      return Fail("tlsmirror: unexpected protobuf end group");
    case 5:
      return reader.Skip(4);
    default:
      return Fail("tlsmirror: unsupported enrollment protobuf wire type {}", wire_type);
  }
}

void PutField(ByteWriter& writer, uint8_t tag, ByteView value) {
  if (value.empty()) return;
  writer.U8(tag);
  for (size_t length = value.size();; length >>= 7) {
    if (length < 0x80) {
      writer.U8(static_cast<uint8_t>(length));
      break;
    }
    writer.U8(static_cast<uint8_t>(length | 0x80));
  }
  writer.Put(value);
}

void Answer(http::Exchange& exchange, const PrimaryKey& key) {
  if (exchange.request().version != http::Version::kHttp2) {
    (void)exchange.RespondText(505, "HTTP/2 only");
    return;
  }
  const Result<Bytes> body = ReadAll(exchange, kMaxBody);
  if (!body) {
    (void)exchange.RespondText(500, "failed to read request body: " + body.error().text());
    return;
  }
  const Result<EnrollmentRequest> request = UnmarshalEnrollmentRequest(*body);
  if (!request) {
    (void)exchange.RespondText(400, "failed to unmarshal request: " + request.error().text());
    return;
  }
  if (request->client_random.size() != 32 || request->server_random.size() != 32) {
    (void)exchange.RespondText(500,
                               "failed to verify connection enrollment: tlsmirror: enrollment "
                               "request is missing handshake random");
    return;
  }
  const bool registered =
      Registry::Get().Has(EnrollmentKey(key, request->client_random, request->server_random));
  const std::string_view accepted = registered ? std::string_view("\x08\x01", 2) : "";
  http::ResponseHead head{.status = 200};
  head.headers.Add("Content-Type", "application/octet-stream");
  head.headers.Add("Content-Length", std::to_string(accepted.size()));
  (void)exchange.Respond(std::move(head), accepted);
}

}  // namespace

std::string ServerIdentifierHost(const PrimaryKey& key) {
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";
  const std::array<uint8_t, 16> id = DeriveSecondaryKey(key, kIdentifierLabel);
  std::string host;
  uint32_t buffer = 0;
  int bits = 0;
  for (const uint8_t byte : id) {
    buffer = buffer << 8 | byte;
    bits += 8;
    while (bits >= 5) {
      host.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) host.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return host + "." + std::string(kEnrollmentDomain);
}

Result<std::function<void()>> AddEnrollment(const PrimaryKey& key, ByteView client_random,
                                            ByteView server_random) {
  const std::string enrolled = EnrollmentKey(key, client_random, server_random);
  if (!Registry::Get().Add(enrolled))
    return Fail("tlsmirror: enrollment connection already exists");
  return std::function<void()>([enrolled] { Registry::Get().Remove(enrolled); });
}

Bytes MarshalEnrollmentRequest(const EnrollmentRequest& request) {
  ByteWriter writer;
  PutField(writer, 0x0a, request.server_identifier);
  PutField(writer, 0x12, request.client_random);
  PutField(writer, 0x1a, request.server_random);
  PutField(writer, 0x22, request.field4);
  PutField(writer, 0x2a, request.field5);
  return writer.Take();
}

Result<EnrollmentRequest> UnmarshalEnrollmentRequest(ByteView bytes) {
  EnrollmentRequest request;
  ByteReader reader(bytes);
  while (!reader.empty()) {
    const uint64_t tag = TRY(Varint(reader));
    const uint64_t field = tag >> 3;
    if (field == 0) return Fail("tlsmirror: invalid protobuf field number");
    if ((tag & 7) != 2) {
      TRY(SkipValue(reader, field, tag & 7, 0));
      continue;
    }
    const ByteView value = TRY(reader.Take(TRY(Varint(reader))));
    Bytes* slot = field == 1   ? &request.server_identifier
                  : field == 2 ? &request.client_random
                  : field == 3 ? &request.server_random
                  : field == 4 ? &request.field4
                  : field == 5 ? &request.field5
                               : nullptr;
    if (slot != nullptr) slot->assign(value.begin(), value.end());
  }
  return request;
}

Result<bool> UnmarshalEnrollmentResponse(ByteView bytes) {
  bool accepted = false;
  ByteReader reader(bytes);
  while (!reader.empty()) {
    const uint64_t tag = TRY(Varint(reader));
    const uint64_t field = tag >> 3;
    if (field == 0) return Fail("tlsmirror: invalid protobuf field number");
    if (field == 1 && (tag & 7) == 0) {
      accepted = TRY(Varint(reader)) != 0;
    } else {
      TRY(SkipValue(reader, field, tag & 7, 0));
    }
  }
  return accepted;
}

Status ServeEnrollmentControlConnection(const Context& ctx, StreamPtr conn,
                                        std::string_view primary_key) {
  const Result<PrimaryKey> key = DecodePrimaryKey(primary_key);
  if (!key) {
    conn->Close();
    return Fail(key.error());
  }
  http::ServeConn(ctx, std::move(conn),
                  [key = *key](http::Exchange& exchange) { Answer(exchange, key); });
  return {};
}

bool IsLoopback(const Context& ctx, const PrimaryKey& key) {
  const Loopback* loopback = ctx.Get(kLoopbackKey);
  if (loopback == nullptr) return false;
  const auto found = loopback->by_identifier.find(IdentifierText(key));
  return found != loopback->by_identifier.end() && found->second;
}

bool IsEnrollmentDial(const Context& ctx) {
  const bool* bypass = ctx.Get(kEnrollmentBypassKey);
  return bypass != nullptr && *bypass;
}

Status VerifyConnectionEnrollment(const Context& ctx, const PrimaryKey& key,
                                  const ConnectionEnrolment& enrolment,
                                  const EnrollmentDialer& dialer, ByteView client_random,
                                  ByteView server_random) {
  if (!dialer) return Fail("tlsmirror: connection enrolment requires an enrollment dialer");
  const std::string host = ServerIdentifierHost(key);
  Loopback loopback;
  if (const Loopback* outer = ctx.Get(kLoopbackKey)) loopback = *outer;
  loopback.by_identifier[IdentifierText(key)] = !enrolment.primary_egress_outbound.empty();
  const Context verify = ctx.WithTimeout(kVerifyTimeout)
                             .WithValue(kLoopbackKey, std::move(loopback))
                             .WithValue(kEnrollmentBypassKey, true);
  const StreamPtr control = TRY(dialer(verify, "tcp", JoinHostPort(host, 80)));
  // Not before the answer's body has been read, which may come after its head.
  const ScopeExit close([&] { control->Close(); });
  http::Client client(
      {.dial = [control](const Context&, const NetAddr&) -> Result<StreamPtr> { return control; },
       .prior_knowledge = true,
       .max_idle_connections = 0});
  const std::array<uint8_t, 16> id = DeriveSecondaryKey(key, kIdentifierLabel);
  const Bytes body = MarshalEnrollmentRequest({Bytes(id.begin(), id.end()),
                                               Bytes(client_random.begin(), client_random.end()),
                                               Bytes(server_random.begin(), server_random.end()),
                                               {},
                                               {}});
  http::RequestHead request{.method = "POST",
                            .target = "/",
                            .host = host,
                            .scheme = "http",
                            .version = http::Version::kHttp2};
  const Result<http::Response> response = client.Do(verify, std::move(request), body);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail("tlsmirror: unexpected enrollment response status {}", response->status);
  }
  const Bytes answer = TRY(response->ReadBody(kMaxBody));
  if (!TRY(UnmarshalEnrollmentResponse(answer)))
    return Fail("tlsmirror: connection enrollment failed");
  return {};
}

}  // namespace kestrune::tlsmirror
