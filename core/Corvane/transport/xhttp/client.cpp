#include "core/Corvane/transport/xhttp/client.h"

#include <mutex>

#include "core/Corvane/transport/xhttp/reuse.h"
#include "core/runtime/pipe_deadline.h"
#include "core/runtime/retried_stream.h"
#include "core/runtime/sync.h"
#include "core/runtime/task_group.h"
#include "core/wire/http/http2_session.h"

namespace kestrune::xhttp {
namespace {

constexpr Duration kIdleTimeout = 300s;
constexpr size_t kMaxResponseSkip = 1 << 20;
// For the requests of a connection that goes once more, which have no deadline of their own.
constexpr Duration kReopenTimeout = 10s;

// The response of a request, read once it is wanted; its body is the download.
class ResponseReader {
 public:
  ResponseReader(http::CallPtr call, std::string kind, bool any_success)
      : call_(std::move(call)), kind_(std::move(kind)), any_success_(any_success) {}

  Result<size_t> Read(MutableBytes buffer) {
    TRY(Check());
    return call_->Read(buffer);
  }
  Status WaitReadable() {
    TRY(Check());
    return call_->WaitReadable();
  }
  const http::CallPtr& call() const { return call_; }

 private:
  Status Check() {
    if (checked_) return {};
    const http::ResponseHead head = TRY(call_->ReadResponse());
    const bool ok = any_success_ ? head.status / 100 == 2 : head.status == 200;
    if (!ok) return Fail("xhttp {} bad status: {}", kind_, head.StatusLine());
    checked_ = true;
    return {};
  }

  const http::CallPtr call_;
  const std::string kind_;
  const bool any_success_;
  bool checked_ = false;
};

// The upstream as numbered posts, each gathered over a short pause.
class PacketWriter {
 public:
  PacketWriter(const Config& config, TransportPtr client, std::string session, size_t max_post,
               Range interval, const Context& parent)
      : config_(config),
        client_(std::move(client)),
        session_(std::move(session)),
        max_post_(max_post),
        interval_(interval),
        tasks_(parent) {
    // Without it nothing is ever sent, and writes fail.
    if (!tasks_.Spawn([this] { Flusher(); })) done_ = true;
  }
  ~PacketWriter() { Close(); }

  // Waits for room under the write deadline: a post that is not answered holds the next.
  Status Write(ByteView bytes) {
    std::unique_lock lock(mutex_);
    while (!bytes.empty()) {
      TRY(write_deadline_.Wait(lock, changed_, [&] {
        return error_ || closed_ || done_ || buffer_.size() < max_post_;
      }));
      if (error_) return Fail(*error_);
      if (closed_ || done_) return Fail(kErrClosed);
      const size_t room = std::min(bytes.size(), max_post_ - buffer_.size());
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + room);
      bytes = bytes.subspan(room);
      changed_.NotifyAll();
    }
    return {};
  }

  void SetWriteDeadline(TimePoint deadline) {
    const std::lock_guard lock(mutex_);
    write_deadline_.Set(deadline, changed_);
  }

  // While a post is under way, when the connection beneath it last took bytes of it; else when the
  // last post was through. What waits here goes out behind them.
  TimePoint LastSent() {
    std::unique_lock lock(mutex_);
    const http::CallPtr post = post_;
    const TimePoint posted = posted_;
    lock.unlock();
    return post ? std::max(posted, post->LastSent()) : posted;
  }

  // Sends what is buffered, waiting for it at most a second: until its post is answered, since
  // the cancel that follows aborts a post under way.
  void Close() {
    {
      std::unique_lock lock(mutex_);
      if (closed_) return;
      closed_ = true;
      changed_.NotifyAll();
      closing_.NotifyAll();
      (void)changed_.Wait(lock, Context().WithTimeout(1s),
                          [&] { return (buffer_.empty() && !posting_) || error_ || done_; });
    }
    tasks_.Close();
  }

 private:
  void Flusher() {
    const Context& ctx = tasks_.context();
    for (;;) {
      Bytes post;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.Wait(lock, ctx, [&] { return !buffer_.empty() || closed_; })) break;
        if (buffer_.empty()) break;
        // The pause before a post, which the close cuts short.
        const Context pause = ctx.WithTimeout(std::chrono::milliseconds(interval_.Rand()));
        if (!closing_.Wait(lock, pause, [&] { return closed_; }) && !ctx.Check()) break;
        post.swap(buffer_);
        posting_ = true;
        changed_.NotifyAll();
      }
      const Status sent = Send(ctx, post);
      std::unique_lock lock(mutex_);
      posting_ = false;
      changed_.NotifyAll();
      if (!sent) {
        error_ = sent.error();
        break;
      }
    }
    std::unique_lock lock(mutex_);
    done_ = true;
    changed_.NotifyAll();
  }

  Status Send(const Context& ctx, ByteView data) {
    const std::string seq = std::to_string(seq_++);
    auto post = TRY(config_.PacketRequest(session_, seq, data));
    const auto seen = [this](const http::CallPtr& call) {
      const std::lock_guard lock(mutex_);
      post_ = call;
    };
    const Result<http::Response> response =
        client_->Do(ctx, std::move(post.first), post.second, seen);
    {
      const std::lock_guard lock(mutex_);
      post_ = nullptr;
      if (response) posted_ = Now();
    }
    if (!response) return Fail(response.error());
    (void)response->ReadBody(kMaxResponseSkip);
    if (response->status != 200)
      return Fail("xhttp packet-up bad status: {}", response->StatusLine());
    return {};
  }

  const Config& config_;
  const TransportPtr client_;
  const std::string session_;
  const size_t max_post_;
  const Range interval_;
  std::mutex mutex_;
  Condition changed_;
  Condition closing_;  // wakes only the pause, which the writes' changes need not
  PipeDeadline write_deadline_;
  Bytes buffer_;
  std::optional<Error> error_;
  bool closed_ = false;
  bool posting_ = false;
  http::CallPtr post_;  // the call of the post under way, once it is out
  TimePoint posted_;
  bool done_ = false;
  uint64_t seq_ = 0;
  TaskGroup tasks_;
};

// One XHTTP connection, from the download and whatever carries the upload.
class ClientConn final : public Stream {
 public:
  // The connection holds `transports` until it closes.
  ClientConn(ResponseReader reader, http::CallPtr upload, std::unique_ptr<PacketWriter> packets,
             std::vector<TransportPtr> transports)
      : reader_(std::move(reader)),
        upload_(std::move(upload)),
        packets_(std::move(packets)),
        transports_(std::move(transports)) {}
  ~ClientConn() override { Close(); }

  Result<size_t> Read(MutableBytes buffer) override { return reader_.Read(buffer); }
  Status Write(ByteView bytes) override {
    if (packets_) return packets_->Write(bytes);
    {
      const std::lock_guard lock(mutex_);
      if (upload_refused_) return Fail(*upload_refused_);
    }
    return upload_->Write(bytes);
  }
  Status WaitReadable() override { return reader_.WaitReadable(); }
  Status CloseWrite() override {
    if (packets_) {
      // Posts have no end that the server could see: it learns of one when the download goes.
      packets_->Close();
      return Fail(kErrUnsupported);
    }
    return upload_->CloseWrite();
  }
  void Close() override { End(/*broke=*/false); }
  // The calls are aborted, which resets those that have not ended: the server takes the upload, and
  // the download, for no whole. Posts have no end to tell it by.
  void Abort() override { End(/*broke=*/true); }

  // A streamed upload's response is read, and thrown away, as it comes: it holds no buffer, and
  // a refusal ends the writes.
  void DrainUpload() {
    drain_.Spawn([this] {
      const Result<http::ResponseHead> head = upload_->ReadResponse();
      if (!head) return;
      if (head->status / 100 != 2) {
        const std::lock_guard lock(mutex_);
        upload_refused_ =
            Error(fmt::format("xhttp stream-up upload bad status: {}", head->StatusLine()));
        return;
      }
      uint8_t skipped[512];
      while (upload_->WaitReadable() && upload_->Read(skipped)) {
      }
    });
  }
  void SetReadDeadline(TimePoint deadline) override { reader_.call()->SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override {
    if (packets_) packets_->SetWriteDeadline(deadline);
    if (upload_) upload_->SetWriteDeadline(deadline);
  }
  NetAddr LocalAddr() const override { return reader_.call()->LocalAddr(); }
  NetAddr RemoteAddr() const override { return reader_.call()->RemoteAddr(); }
  // A streamed upload's or the posts', which their connection beneath tells of.
  TimePoint LastSent() override { return upload_ ? upload_->LastSent() : packets_->LastSent(); }

 private:
  void End(bool broke) {
    if (packets_) packets_->Close();
    if (upload_) broke ? upload_->Abort() : upload_->Close();
    broke ? reader_.call()->Abort() : reader_.call()->Close();
    drain_.Close();
    const std::lock_guard lock(mutex_);
    transports_.clear();
  }

  ResponseReader reader_;
  const http::CallPtr upload_;
  std::unique_ptr<PacketWriter> packets_;
  std::mutex mutex_;
  std::vector<TransportPtr> transports_;
  std::optional<Error> upload_refused_;
  TaskGroup drain_;
};

// HTTP/1.1 or HTTP/2 over the general client.
class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(http::ClientOptions options) : client_(std::move(options)) {}

  Result<http::CallPtr> Open(const Context& ctx, const http::RequestHead& request,
                             bool has_body) override {
    return client_.Open(ctx, request, has_body);
  }
  Result<http::Response> Do(const Context& ctx, http::RequestHead request, ByteView body,
                            const http::CallSeen& seen) override {
    return client_.Do(ctx, std::move(request), body, /*repeatable=*/false, seen);
  }
  void CloseIdleConnections() override { client_.CloseIdleConnections(); }

 private:
  http::Client client_;
};

}  // namespace

TransportPtr NewTransport(WrapDial dial, const std::vector<std::string>& alpn) {
  const bool http1 = alpn.size() == 1 && alpn[0] == "http/1.1";
  auto connect = [dial, http2 = !http1](const Context& ctx, const NetAddr&) {
    return dial(ctx, http2);
  };
  http::ClientOptions options{.dial = connect,
                              .dial_tls = connect,
                              .http2 = !http1,
                              .prior_knowledge = !http1,
                              .idle_timeout = kIdleTimeout};
  return std::make_shared<HttpTransport>(std::move(options));
}

Result<std::shared_ptr<Client>> Client::New(const Config& config, TransportMaker upload,
                                            TransportMaker download, bool reality) {
  std::shared_ptr<Client> client(new Client());
  client->config_ = config;
  client->mode_ = config.EffectiveMode(reality);
  if (client->mode_ != "stream-one" && client->mode_ != "stream-up" && client->mode_ != "packet-up")
    return Fail("xhttp mode {} is not implemented yet", client->mode_);
  TRY(config.Validate());
  if (config.download) TRY(config.download->Validate());
  client->max_each_post_bytes_ = TRY(config.ScMaxEachPostBytes());
  client->min_posts_interval_ms_ = TRY(config.ScMinPostsIntervalMs());
  client->session_id_ = TRY(config.SessionIdGenerator());
  if (config.reuse) {
    client->upload_reuse_ = TRY(ReuseManager::New(config.reuse, upload));
    if (config.download) {
      if (!download) return Fail("xhttp: download manager requires download transport maker");
      client->download_reuse_ = TRY(ReuseManager::New(config.download->reuse, download));
    }
  }
  if (!upload) return client;  // only checking the settings
  if (!client->upload_reuse_) client->upload_ = upload();
  if (download && !client->download_reuse_) client->download_ = download();
  return client;
}

Client::~Client() { Close(); }

void Client::Close() {
  lifetime_.Cancel();
  if (upload_reuse_) upload_reuse_->Close();
  if (download_reuse_) download_reuse_->Close();
  if (upload_) upload_->CloseIdleConnections();
  if (download_) download_->CloseIdleConnections();
}

Result<StreamPtr> Client::Dial(const Context& ctx) {
  StreamPtr conn = TRY(Open(ctx));
  // HTTP/2 has a server that goes away refuse, unseen, the requests that it had not begun to take,
  // and lets them go again. A server acts on a session only once its download has come, so the
  // posts of one whose download it refused are dropped with the session.
  auto reopen = [weak = weak_from_this()]() -> Result<StreamPtr> {
    const std::shared_ptr<Client> client = weak.lock();
    if (!client || client->lifetime_.context().IsDone()) return Fail(kErrClosed);
    return client->Open(client->lifetime_.context().WithTimeout(kReopenTimeout));
  };
  const auto refused = [](const StreamPtr&, const Error& error) {
    return error.Is(http::kErrStreamRefused);
  };
  return NewRetriedStream(std::move(conn), std::move(reopen), refused);
}

Result<StreamPtr> Client::Open(const Context& ctx) {
  const TransportPtr upload = upload_reuse_ ? upload_reuse_->GetTransport() : upload_;
  TransportPtr download = download_reuse_ ? download_reuse_->GetTransport() : download_;
  if (!download) download = upload;
  if (mode_ == "stream-one") return DialStreamOne(ctx, upload);
  return DialSplit(ctx, mode_ == "packet-up", upload, download);
}

Result<StreamPtr> Client::DialStreamOne(const Context& ctx, TransportPtr upload) {
  const http::RequestHead request = TRY(config_.StreamRequest(config_.UplinkMethod(), "", true));
  http::CallPtr call = TRY(upload->Open(ctx, request, /*has_body=*/true));
  return StreamPtr(std::make_shared<ClientConn>(ResponseReader(call, "stream-one", true), call,
                                                nullptr, std::vector{upload}));
}

Result<StreamPtr> Client::DialSplit(const Context& ctx, bool packets, TransportPtr upload,
                                    TransportPtr download) {
  const std::string session = session_id_();
  const Config& downloads = config_.download ? *config_.download : config_;
  const http::RequestHead get = TRY(downloads.StreamRequest("GET", session, false));
  http::CallPtr downloading = TRY(download->Open(ctx, get, /*has_body=*/false));
  ResponseReader reader(downloading, packets ? "packet-up download" : "stream-up download", false);
  std::vector<TransportPtr> held{upload, download};
  if (packets) {
    auto writer = std::make_unique<PacketWriter>(
        config_, upload, session,
        static_cast<size_t>(std::max<int64_t>(1, max_each_post_bytes_.Rand())),
        min_posts_interval_ms_, lifetime_.context());
    return StreamPtr(std::make_shared<ClientConn>(std::move(reader), nullptr, std::move(writer),
                                                  std::move(held)));
  }
  const http::RequestHead post = TRY(config_.StreamRequest(config_.UplinkMethod(), session, true));
  Result<http::CallPtr> uploading = upload->Open(ctx, post, /*has_body=*/true);
  if (!uploading) {
    downloading->Close();
    return Fail(uploading.error());
  }
  auto conn = std::make_shared<ClientConn>(std::move(reader), *uploading, nullptr, std::move(held));
  conn->DrainUpload();
  return StreamPtr(conn);
}

}  // namespace kestrune::xhttp
