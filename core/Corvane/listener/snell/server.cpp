#include "core/Corvane/listener/snell/server.h"

#include <mutex>

#include "core/Corvane/common/uuid.h"
#include "core/Corvane/listener/frame/frame.h"
#include "core/Corvane/transport/simple-obfs/obfs.h"
#include "core/Corvane/transport/snell/snell.h"
#include "core/runtime/sync.h"

namespace kestrune::listener {
namespace {

using snell::Command;

constexpr uint8_t kRemoteEofCode = 101;

// One proxied request. The reply byte goes out with the first data back; with reuse the request
// ends in the empty frame, and the connection waits for the next. A Close that comes while a write
// is under way ends the connection, rather than wait behind that write for the farewell's turn.
class RequestConn final : public StreamLayerOver<snell::Conn> {
 public:
  RequestConn(snell::ConnPtr conn, bool reuse) : StreamLayerOver(std::move(conn)), reuse_(reuse) {}

  bool client_done() const { return client_done_; }

  Result<size_t> Read(MutableBytes buffer) override {
    Result<size_t> read = inner_->Read(buffer);
    if (!read && read.error().Is(snell::kErrZeroChunk)) {
      client_done_ = true;
      return Fail(kErrEof);
    }
    return read;
  }
  Status WaitReadable() override { return inner_->WaitReadable(); }

  Status Write(ByteView bytes) override {
    bool first = false;
    {
      const std::lock_guard lock(mutex_);
      if (closing_) return Fail(kErrClosed);
      ++writes_;
      first = !replied_;
    }
    Status written;
    if (first) {
      Buffer out(1 + bytes.size());
      out.data()[0] = 0;
      CopyBytes(out.span().subspan(1), bytes);
      written = inner_->Write(out.view());
    } else {
      written = inner_->Write(bytes);
    }
    const std::lock_guard lock(mutex_);
    --writes_;
    if (written) replied_ = true;
    return written;
  }

  Status CloseWrite() override {
    bool replied = false;
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return result_;
      closed_ = true;
      ++writes_;
      replied = replied_;
    }
    Status result;
    if (!replied) {
      result = snell::WriteCommandError(*inner_, kRemoteEofCode, "Remote EOF");
      if (!reuse_) inner_->Close();
    } else if (reuse_) {
      result = inner_->Write({});
    } else {
      inner_->Close();
    }
    const std::lock_guard lock(mutex_);
    --writes_;
    result_ = result;
    return result;
  }
  void Close() override {
    bool writing = false;
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
      writing = writes_ > 0;
    }
    if (writing) return inner_->Close();
    (void)CloseWrite();
  }
  // An answer that broke once it had begun ends without the empty frame, which the client would
  // take for the whole of it, and takes the connection with it. One that broke before its reply is
  // refused as a request that ended is.
  void Abort() override {
    bool begun = false;
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
      begun = replied_ || writes_ > 0;
      if (begun) closed_ = true;
    }
    if (!begun) return (void)CloseWrite();
    inner_->Abort();
  }

 private:
  const bool reuse_;
  std::mutex mutex_;  // never held across a write
  int writes_ = 0;    // under way, the farewell's among them
  bool replied_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool client_done_ = false;
  Status result_;
};

class Replies final : public WriteBacker {
 public:
  explicit Replies(snell::ConnPtr conn) : conn_(std::move(conn)) {}

  Status WriteBack(ByteView payload, const NetAddr& from) override {
    const Buffer datagram = TRY(snell::EncodeUdpResponse(from, payload));
    std::lock_guard lock(mutex_);
    return conn_->WriteFrame(datagram.view());
  }

 private:
  const snell::ConnPtr conn_;
  Mutex mutex_;  // held across the write, and so a task's
};

struct Settings {
  std::string psk;
  int version;
  bool udp;
  std::string obfs;
};

Status ServeUdp(const bridge::ListenerHandler& handler, const snell::ConnPtr& conn) {
  TRY(conn->Write(std::array<uint8_t, 1>{0}));
  const auto replies = std::make_shared<Replies>(conn);
  const std::string key = "Snell " + NewUUIDV4().ToString();
  for (;;) {
    Result<Buffer> frame = conn->ReadFrame();
    if (!frame) {
      if (frame.error().Is(snell::kErrZeroChunk) || frame.error().Is(kErrEof)) return {};
      return Fail(frame.error());
    }
    // One that can't be taken costs only itself: its frame is whole.
    Result<Packet> request = snell::ParseUdpRequest(frame->view());
    if (!request) continue;
    handler.NewPacket({std::move(request->data), std::move(request->addr), conn->RemoteAddr(),
                       conn->LocalAddr(), key, replies});
  }
}

// Serves requests until one ends the connection. A request that is not reused ends it, and so does
// one for UDP while `udp` is off.
void ServeRequests(const bridge::ListenerHandler& handler, const std::optional<std::string>& front,
                   const snell::ConnPtr& conn, Result<snell::Request> request, bool udp) {
  while (request) {
    if (request->command == Command::kUdp && !udp) return;
    // A user proved by the front outranks the id that the client gives itself.
    const bridge::ListenerHandler user =
        front ? handler.WithUser(*front)
              : (request->client_id.empty() ? handler : handler.WithUser(request->client_id));
    switch (request->command) {
      case Command::kPing:
        (void)conn->Write(std::array<uint8_t, 1>{1});
        return;
      case Command::kUdp:
        (void)ServeUdp(user, conn);
        return;
      case Command::kConnect:
      case Command::kConnectReuse: {
        const bool reuse = request->command == Command::kConnectReuse;
        const auto stream = std::make_shared<RequestConn>(conn, reuse);
        user.NewConnection(stream, request->destination);
        if (!reuse) return;
        // What the client still sends for this request is not the next header.
        std::array<uint8_t, 4096> rest;
        while (!stream->client_done()) {
          if (!stream->Read(rest)) {
            if (!stream->client_done()) return;
          }
        }
        request = snell::ReadRequest(*conn);
        break;
      }
    }
  }
}

Result<MultiAddrListenerPtr> Open(const SnellOption& option, const Settings& settings,
                                  const Site& site) {
  const bridge::ListenerHandler handler(*site.tunnel, InboundType::kSnell, site.additions, {});
  const auto decode = [=](StreamPtr conn) -> Result<Session> {
    const std::optional<std::string> front = FrontUser(*conn);
    if (settings.obfs == "tls") conn = obfs::NewTLSObfsServer(std::move(conn));
    if (settings.obfs == "http") conn = obfs::NewHTTPObfsServer(std::move(conn));
    const auto snell = std::make_shared<snell::Conn>(conn, settings.psk, settings.version, true);
    // The first header proves the key before anything is dialled.
    Result<snell::Request> request = TRY(snell::ReadRequest(*snell));
    if (request->command == Command::kUdp && !settings.udp) return Fail("snell UDP is disabled");
    return [=] { ServeRequests(handler, front, snell, request, settings.udp); };
  };
  Frame frame = TRY(Frame::New(option, site.tunnel, decode));
  frame.OnClose([handler] { handler.Close(); });
  return frame.Open(site);
}

}  // namespace

void SnellObfsOption::Describe(FieldTable<SnellObfsOption>& field) {
  field("mode", &SnellObfsOption::mode);
  field("host", &SnellObfsOption::host);
}

void SnellOption::Describe(FieldTable<SnellOption>& field) {
  field.Base<FrontOption>();
  field("psk", &SnellOption::psk, kSecret);
  field("version", &SnellOption::version);
  field("udp", &SnellOption::udp);
  field("obfs-opts", &SnellOption::obfs_opts);
}

Result<InboundListenerPtr> NewSnell(const SnellOption& option) {
  const int version = option.version == 0 ? 4 : option.version;
  if (version < 1 || version > 5) {
    return Fail("snell inbound version {} is not supported", version);
  }
  if (option.psk.empty()) return Fail("snell inbound requires psk");
  const std::string& mode = option.obfs_opts.mode;
  if (!mode.empty() && mode != "tls" && mode != "http") {
    return Fail("snell inbound obfs mode error: {}", mode);
  }
  const Settings settings{option.psk, version, option.udp, mode};
  return NewInbound(
      "Snell", option,
      [option, settings](const Site& site) { return Open(option, settings, site); }, {}, "inbound");
}

}  // namespace kestrune::listener
