#include "tests/support/http/http2_stranger.h"

#include <set>

#include "core/runtime/pipe.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/http2_session.h"

namespace kestrune::test {
namespace {

enum : uint8_t { kData = 0, kHeaders = 1, kReset = 3, kSettings = 4, kGoAway = 7 };
enum : uint8_t { kEndStream = 0x1, kEndHeaders = 0x4 };

void AddFrame(ByteWriter& out, uint8_t type, uint8_t flags, uint32_t stream, ByteView payload) {
  out.U24(payload.size()).U8(type).U8(flags).U32(stream).Put(payload);
}

}  // namespace

bool LetsGoOfAnHttp2PeerThatGivesNoWindow(const std::function<void(StreamPtr)>& serve,
                                          std::string_view target, int streams, Duration within) {
  ByteWriter asked;
  asked.Put(http::kHttp2Preface);
  // SETTINGS_INITIAL_WINDOW_SIZE of 0, and never a WINDOW_UPDATE.
  AddFrame(asked, kSettings, 0, 0, ByteWriter().U16(0x4).U32(0).view());
  // GET, http and the path, given literally, and an authority of "a".
  ByteWriter head;
  head.U8(0x82).U8(0x86).U8(0x04).Prefixed(1, AsBytes(target)).U8(0x01).Prefixed(1, AsBytes("a"));
  std::set<uint32_t> open;
  for (int i = 0; i < streams; ++i) {
    const uint32_t id = 2 * i + 1;
    AddFrame(asked, kHeaders, kEndStream | kEndHeaders, id, head.view());
    open.insert(id);
  }

  auto [near, far] = Pipe(4096);
  TaskGroup tasks;
  tasks.Spawn([&, far = far] { serve(far); });
  if (!near->Write(asked.view())) return false;
  near->SetReadDeadline(After(within));
  bool let_go = false;
  while (!let_go) {
    std::array<uint8_t, 9> header;
    if (const Status read = ReadFull(*near, header); !read) {
      let_go = !read.error().IsTimeout();
      break;
    }
    ByteReader fields(header);
    const uint32_t length = *fields.U24();
    const uint8_t type = *fields.U8();
    const uint8_t flags = *fields.U8();
    const uint32_t id = *fields.U32() & 0x7fffffff;
    Bytes payload(length);
    if (!ReadFull(*near, payload)) break;
    const bool ended =
        type == kReset || ((type == kData || type == kHeaders) && flags & kEndStream);
    if (ended) open.erase(id);
    let_go = open.empty() || type == kGoAway;
  }
  near->Close();
  return let_go;
}

}  // namespace kestrune::test
