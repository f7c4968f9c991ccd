/*
 * Speaks HTTP/2 frame by frame over an in-memory pipe, so that a server meets a client which
 * grants no window for its answers. The three entry functions work alike: a task runs `serve` on
 * the far end, the near end sends the preface, the settings and one request on each odd stream,
 * and then frames are read until the server has let go or the time is up. Requests are built as
 * raw header blocks, so their size and their use of the header table are exact. The near end is
 * closed before the result is returned.
 */
#include "tests/support/http/http2_stranger.h"

#include <map>
#include <set>

#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/http2_session.h"

namespace kestrune::test {
namespace {

enum : uint8_t { kData = 0, kHeaders = 1, kReset = 3, kSettings = 4, kGoAway = 7, kWindow = 8 };
enum : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };
enum : uint16_t { kInitialWindowSize = 0x4 };
constexpr uint32_t kDefaultWindow = 65535;
constexpr size_t kMaxData = 16384;

// Nothing here splits a payload, so a caller stays within the 16384 bytes that a peer accepts in a
// frame until it says otherwise.
void AddFrame(ByteWriter& out, uint8_t type, uint8_t flags, uint32_t stream, ByteView payload) {
  out.U24(payload.size()).U8(type).U8(flags).U32(stream).Put(payload);
}

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  Bytes payload;

  // The flag bit 0x1 ends a stream on data and headers only. On settings the same bit is an
  // acknowledgement, so the type has to be looked at first.
  bool Ends() const {
    return type == kReset || ((type == kData || type == kHeaders) && flags & kEndStream);
  }
};

// The fields are dereferenced unchecked because the header is read in full first: 3 + 1 + 1 + 4
// bytes make up its nine.
Result<Frame> ReadFrame(Stream& from) {
  std::array<uint8_t, 9> header;
  TRY(ReadFull(from, header));
  ByteReader fields(header);
  Frame frame;
  frame.payload.resize(*fields.U24());
  frame.type = *fields.U8();
  frame.flags = *fields.U8();
  // The top bit is reserved and is no part of the stream's number.
  frame.stream = *fields.U32() & 0x7fffffff;
  TRY(ReadFull(from, frame.payload));
  return frame;
}

// The preface, a window of nothing for the answers, and a request on each stream: `method`, http
// and the path, given literally, and an authority of "a".
Bytes Ask(uint8_t method, std::string_view target, int streams, uint8_t flags) {
  ByteWriter asked;
  asked.Put(http::kHttp2Preface);
  AddFrame(asked, kSettings, 0, 0, ByteWriter().U16(kInitialWindowSize).U32(0).view());
  ByteWriter head;
  // The literals stay out of the header table, so one block can be repeated on every stream. Each
  // length is a single byte whose top bit marks Huffman coding, which keeps `target` below 127
  // bytes.
  head.U8(method).U8(0x86).U8(0x04).Prefixed(1, AsBytes(target)).U8(0x01).Prefixed(1, AsBytes("a"));
  for (int i = 0; i < streams; ++i) AddFrame(asked, kHeaders, flags, 2 * i + 1, head.view());
  return asked.Take();
}

}  // namespace

bool LetsGoOfAnHttp2PeerThatGivesNoWindow(const std::function<void(StreamPtr)>& serve,
                                          std::string_view target, int streams, Duration within) {
  // The requests not yet let go of. Clients use odd numbers, so three streams are 1, 3 and 5.
  std::set<uint32_t> open;
  for (int i = 0; i < streams; ++i) open.insert(2 * i + 1);
  auto [near, far] = Pipe(4096);
  TaskGroup tasks;
  tasks.Spawn([&, far = far] { serve(far); });
  // GET, and never a WINDOW_UPDATE.
  if (!near->Write(Ask(0x82, target, streams, kEndStream | kEndHeaders))) return false;
  // Set once for the whole loop, so a server that keeps sending frames doesn't extend its time.
  near->SetReadDeadline(After(within));
  bool let_go = false;
  while (!let_go) {
    const Result<Frame> frame = ReadFrame(*near);
    if (!frame) {
      // A timeout means that the server still holds a request. Another error means that the
      // connection ended, and all its requests with it.
      let_go = !frame.error().IsTimeout();
      break;
    }
    if (frame->Ends()) open.erase(frame->stream);
    let_go = open.empty() || frame->type == kGoAway;
  }
  near->Close();
  return let_go;
}

size_t Http2BodyTakenBeforeALetGo(const std::function<void(StreamPtr)>& serve,
                                  std::string_view target, int streams, Duration within) {
  auto [near, far] = Pipe(4096);
  TaskGroup tasks;
  tasks.Spawn([&, far = far] { serve(far); });
  near->SetDeadline(After(within));
  // POST, with the body to come.
  if (!near->Write(Ask(0x83, target, streams, kEndHeaders))) return 0;
  // The server's settings are taken for seen before they are read, so the body goes at once.
  ByteWriter ack;
  AddFrame(ack, kSettings, kAck, 0, {});
  if (!near->Write(ack.view())) return 0;

  int64_t connection_window = kDefaultWindow;
  // What a stream may send before any update of its own. The server's settings can change it,
  // while the connection's window grows only by updates on stream 0.
  int64_t stream_window = kDefaultWindow;
  std::map<uint32_t, int64_t> stream_sent;  // less the window that came for the stream
  size_t taken = 0;
  const Bytes body(kMaxData, 'x');
  for (;;) {
    ByteWriter data;
    for (int i = 0; i < streams; ++i) {
      const uint32_t id = 2 * i + 1;
      int64_t& sent = stream_sent[id];
      // With both windows at 65535, the first stream sends three frames of 16384 and one of 16383.
      // That uses up the connection's window, and the other streams wait for an update.
      while (connection_window > 0 && sent < stream_window) {
        const size_t size = std::min<int64_t>({kMaxData, connection_window, stream_window - sent});
        AddFrame(data, kData, 0, id, ByteView(body).first(size));
        connection_window -= size;
        sent += size;
        taken += size;
      }
    }
    if (!near->Write(data.view())) break;
    const Result<Frame> frame = ReadFrame(*near);
    if (!frame || frame->Ends() || frame->type == kGoAway) break;
    ByteReader fields(frame->payload);
    if (frame->type == kWindow) {
      const uint32_t increment = *fields.U32() & 0x7fffffff;
      // An update lowers the stream's count instead of raising a limit, so a later change of the
      // initial window still applies to every stream. After 65535 bytes, an update of 1000 leaves
      // 64535, and so room for 1000.
      frame->stream == 0 ? connection_window += increment : stream_sent[frame->stream] -= increment;
    } else if (frame->type == kSettings && !(frame->flags & kAck)) {
      while (const Result<uint16_t> setting = fields.U16()) {
        const uint32_t value = *fields.U32();
        if (*setting == kInitialWindowSize) stream_window = value;
      }
    }
  }
  near->Close();
  return taken;
}

int Http2LargeHeadsTaken(const std::function<void(StreamPtr)>& serve, int streams, int fields,
                         Duration within) {
  constexpr size_t kValueSize = 4000;
  ByteWriter asked;
  asked.Put(http::kHttp2Preface);
  AddFrame(asked, kSettings, 0, 0, ByteWriter().U16(kInitialWindowSize).U32(0).view());
  // The header table belongs to the connection, so the first stream has to go first: its head adds
  // the entry that the later ones name.
  for (int i = 0; i < streams; ++i) {
    // GET, http, "/", an authority of "a", and the field.
    ByteWriter head;
    head.U8(0x82).U8(0x86).U8(0x84).U8(0x01).Prefixed(1, AsBytes("a"));
    if (i == 0) {
      // With incremental indexing, under a new name; the value's length in a prefix of 7 bits.
      head.U8(0x40).Prefixed(1, AsBytes("x-pad"));
      // For 4000, the prefix holds 127 and 3873 remains: 33 in the low seven bits, with the bit
      // for more, then 30. 127 + 33 + 30 * 128 is 4000.
      head.U8(0x7f).U8(((kValueSize - 127) & 0x7f) | 0x80).U8((kValueSize - 127) >> 7);
      head.Put(Bytes(kValueSize, 'p'));
    }
    // The first entry of the connection's table.
    for (int field = 0; field < fields; ++field) head.U8(0x80 | 62);
    AddFrame(asked, kHeaders, kEndStream | kEndHeaders, 2 * i + 1, head.view());
  }

  auto [near, far] = Pipe(4096);
  TaskGroup tasks;
  tasks.Spawn([&, far = far] { serve(far); });
  near->SetDeadline(After(within));
  if (!near->Write(asked.view())) return 0;
  std::set<uint32_t> heard;
  int taken = 0;
  while (std::ssize(heard) < streams) {
    const Result<Frame> frame = ReadFrame(*near);
    if (!frame || frame->type == kGoAway) break;
    if (frame->type != kHeaders && frame->type != kReset) continue;
    // The first frame on a stream decides, so a reset that follows an answer's head doesn't take
    // the count back.
    if (heard.insert(frame->stream).second && frame->type == kHeaders) ++taken;
  }
  near->Close();
  return taken;
}

}  // namespace kestrune::test
