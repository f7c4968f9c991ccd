/*
 * Writes and reads HTTP/3 frames by hand on top of a QUIC connection. Both ends first open a
 * control stream with an empty SETTINGS frame, then use a bidirectional stream for each request
 * and its answer. Header fields are sent as fixed QPACK bytes and never decoded, so a fetch
 * returns the body of an error page as readily as that of the file.
 */
#include "tests/interop/quic/h3_fetch.h"

#include "core/runtime/task_group.h"
#include "core/wire/quic/varint.h"

namespace kestrune::test {
namespace {

using quic::ReadVarint;
using quic::WriteVarint;

constexpr uint64_t kData = 0x00;
constexpr uint64_t kHeaders = 0x01;
constexpr uint64_t kSettings = 0x04;

Result<uint64_t> ReadVarintFrom(Stream& stream) {
  const uint8_t first = TRY(ReadU8(stream));
  // The top two bits give the length as a power of two, 1 to 8 bytes, and the other six begin the
  // value. For 0x41 0x00 the size is 2 and the value (1 << 8) | 0 = 256.
  const size_t size = size_t{1} << (first >> 6);
  uint64_t value = first & 0x3f;
  for (size_t i = 1; i < size; ++i) value = (value << 8) | TRY(ReadU8(stream));
  return value;
}

void PutFrame(ByteWriter& writer, uint64_t type, ByteView payload) {
  WriteVarint(writer, type);
  WriteVarint(writer, payload.size());
  writer.Put(payload);
}

// A literal value after a static name reference, without Huffman coding.
void PutLiteral(ByteWriter& writer, uint8_t name_index, std::string_view value) {
  // The index has four bits and the length seven, and a field of all ones means that more bytes
  // follow. So the index must stay under 15 and the value under 127 bytes.
  writer.U8(0x50 | name_index);
  writer.U8(static_cast<uint8_t>(value.size()));  // short values only
  writer.Put(value);
}

Status OpenControlStream(quic::Connection& connection) {
  auto control = TRY(connection.OpenUniStream());
  ByteWriter writer;
  WriteVarint(writer, 0x00);  // control stream
  PutFrame(writer, kSettings, {});
  TRY(control->Write(writer.view()));
  // Kept open for the connection's life, as the control stream must be.
  static thread_local std::vector<quic::StreamPtr> kept;
  kept.push_back(control);
  return {};
}

}  // namespace

Result<Bytes> FetchOverH3(quic::Connection& connection, const std::string& authority,
                          const std::string& path) {
  TRY(OpenControlStream(connection));
  auto request = TRY(connection.OpenStream());
  ByteWriter fields;
  fields.U8(0).U8(0);    // no dynamic table
  fields.U8(0xc0 | 17);  // :method GET
  fields.U8(0xc0 | 23);  // :scheme https
  // In QPACK's static table, name 1 is :path and name 0 is :authority.
  PutLiteral(fields, 1, path);
  PutLiteral(fields, 0, authority);
  ByteWriter frame;
  PutFrame(frame, kHeaders, fields.view());
  TRY(request->Write(frame.view()));
  TRY(request->CloseWrite());
  // Set once, so the 30 seconds cover the whole answer and not each read.
  request->SetReadDeadline(After(std::chrono::seconds(30)));
  Bytes body;
  for (;;) {
    auto type = ReadVarintFrom(*request);
    if (!type && type.error().Is(kErrEof)) break;
    TRY(type);
    const uint64_t length = TRY(ReadVarintFrom(*request));
    // Checked before the payload is read, so a peer's length can't ask for more than 64 MiB at
    // once. The limit is for one frame, not for the body.
    if (length > (64u << 20)) return Fail("frame too long");
    Bytes payload = TRY(ReadBytes(*request, length));
    // Other frames, the answer's HEADERS among them, are read off the stream and dropped.
    if (*type == kData) Append(body, payload);
  }
  return body;
}

void ServeOverH3(quic::Connection& connection, const Bytes& body) {
  if (!OpenControlStream(connection)) return;
  TaskGroup group;
  // The client's own uni streams are read and forgotten.
  group.Spawn([&] {
    for (;;) {
      auto stream = connection.AcceptUniStream(group.context());
      if (!stream) return;
      group.Spawn([stream = *stream] {
        uint8_t sink[4096];
        while (stream->Read(sink)) {
        }
      });
    }
  });
  for (;;) {
    auto accepted = connection.AcceptStream(connection.context());
    if (!accepted) break;
    group.Spawn([stream = *accepted, &body] {
      // The request is read to its end and not looked at.
      uint8_t sink[4096];
      while (stream->Read(sink)) {
      }
      ByteWriter headers;
      headers.U8(0).U8(0).U8(0xc0 | 25);  // :status 200
      ByteWriter out;
      PutFrame(out, kHeaders, headers.view());
      // The DATA frame's head is written apart from its payload, so the body goes to the stream
      // without a copy into the writer.
      WriteVarint(out, kData);
      WriteVarint(out, body.size());
      if (!stream->Write(out.view()) || !stream->Write(body)) return;
      (void)stream->CloseWrite();
    });
  }
  group.Close();
}

}  // namespace kestrune::test
