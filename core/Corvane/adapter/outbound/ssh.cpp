#include "core/Corvane/adapter/outbound/ssh.h"

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/adapter/outbound/ssh_host_keys.h"
#include "core/Corvane/constant/path.h"
#include "core/Corvane/log/log.h"
#include "core/runtime/sync.h"
#include "core/runtime/task.h"
#include "core/wire/ssh/client.h"
#include "platform/files.h"
#include "platform/random.h"

namespace kestrune::outbound {
namespace {

// A key given in a form that we don't read must not be taken for a path when it can't be one: the
// error about that path would quote the key.
bool CanBePath(std::string_view option) {
  constexpr size_t kLongestPath = 1024;
  return option.size() <= kLongestPath && !Contains(option, '\n') && !Contains(option, "-----");
}

// Forwarded channels carry streams alone, whatever the mapping says.
ServerOption WithoutUdp(const SshOption& option) {
  ServerOption server = option;
  server.udp = false;
  return server;
}

class Ssh final : public Base {
 public:
  Ssh(const SshOption& option, ssh::ClientConfig config)
      : Base(AdapterType::kSsh, WithoutUdp(option)), config_(std::move(config)) {}

  // Without pinned keys, a server must show the key that it showed first, which is kept for it.
  void KeepHostKeys() {
    keeps_host_keys_ = true;
    config_.check_host_key = [address = Addr()](const ssh::HostKey& key) {
      return CheckSshHostKey(address, key);
    };
  }

  Result<ConnPtr> DialContext(const Context& ctx, Metadata& metadata) override {
    const ssh::ConnectionPtr connection = TRY(Connect(ctx));
    const std::string host =
        metadata.host.empty() ? metadata.dst_ip.Unmap().ToString() : metadata.host;
    return NewConn(TRY(connection->OpenTcp(ctx, host, metadata.dst_port)));
  }

  void Close() override {
    const std::lock_guard lock(mutex_);
    if (client_ != nullptr) client_->Close();
  }

 private:
  // The shared connection, made while the lock is held so that simultaneous dials share it.
  Result<ssh::ConnectionPtr> Connect(const Context& ctx) {
    TRY(CheckDialerLoop(ctx));
    TRY(mutex_.Lock(ctx));
    const std::lock_guard lock(mutex_, std::adopt_lock);
    if (client_ != nullptr && !client_->IsClosed()) return client_;
    const StreamPtr conn = TRY(dialer()->DialContext(ctx, "tcp", server()));
    Result<ssh::ConnectionPtr> connected = SetupContextForConn(
        ctx, *conn, [&] { return ssh::Connection::Handshake(ctx, conn, config_); });
    if (connected && keeps_host_keys_) {
      // Kept once the server has taken the login, so that a handshake that failed keeps nothing.
      // Another dial may have kept a key for the server in the meantime.
      const ssh::HostKey key = (*connected)->ServerHostKey();
      const Result<bool> kept = RecordSshHostKey(Addr(), key);
      if (kept && *kept) {
        log::Warnln(
            "[SSH]({}) {} showed the host key {} {} for the first time; it is kept in {}, "
            "and set host-key pins the keys instead",
            Name(), Addr(), key.type, key.Fingerprint(), Paths().SshHostKeys());
      }
      if (!kept) {
        (*connected)->Close();
        connected = Fail(kept.error());
      }
    }
    if (!connected) {
      if (keeps_host_keys_ && connected.error().Is(kErrHostKeyMismatch)) {
        log::Errorln(
            "[SSH]({}) {} showed a host key other than the one kept for it in {}: if the server's "
            "key was changed on purpose, remove the server's line from that file",
            Name(), Addr(), Paths().SshHostKeys());
      }
      conn->Close();
      return Fail(connected.error());
    }
    client_ = *connected;
    const bool watched = Spawn([weak = weak_from_this(), connection = client_] {
      (void)connection->Wait();
      connection->Close();
      const std::shared_ptr<Base> base = weak.lock();
      if (base == nullptr) return;
      Ssh& self = static_cast<Ssh&>(*base);
      const std::lock_guard lock(self.mutex_);
      if (self.client_ == connection) self.client_ = nullptr;
    });
    if (!watched) {
      client_->Close();
      client_ = nullptr;
      return Fail(kErrOutOfMemory);
    }
    return client_;
  }

  ssh::ClientConfig config_;
  bool keeps_host_keys_ = false;
  Mutex mutex_;
  ssh::ConnectionPtr client_;  // mutex_
};

// What peers expect of a client: one of the common OpenSSH versions.
std::string ClientVersion() {
  if (platform::RandomBelow(2) == 0) {
    return fmt::format("SSH-2.0-OpenSSH_7.{}", platform::RandomBelow(10));
  }
  return fmt::format("SSH-2.0-OpenSSH_8.{}", platform::RandomBelow(9));
}

}  // namespace

void SshOption::Describe(FieldTable<SshOption>& field) {
  field.Base<ServerOption>();
  field("username", &SshOption::username, kRequired);
  field("password", &SshOption::password, kSecret);
  field("private-key", &SshOption::private_key, kSecret);
  field("private-key-passphrase", &SshOption::private_key_passphrase, kSecret);
  field("host-key", &SshOption::host_key);
  field("host-key-algorithms", &SshOption::host_key_algorithms);
}

Result<BasePtr> NewSsh(const SshOption& option) {
  ssh::ClientConfig config{.user = option.username,
                           .passphrase = option.private_key_passphrase,
                           .password = option.password,
                           .version = ClientVersion(),
                           .host_key_algorithms = option.host_key_algorithms};
  if (!option.private_key.empty()) {
    if (Contains(option.private_key, "PRIVATE KEY")) {
      config.private_key = option.private_key;
    } else if (!CanBePath(option.private_key)) {
      return Fail("private-key is neither a PEM private key nor the path of one");
    } else {
      const std::string path = TRY(Paths().ResolveSafe(option.private_key));
      config.private_key = TRY(platform::ReadFile(platform::PathOfText(path)));
    }
  }
  std::vector<ssh::HostKey> pinned;
  for (const std::string& line : option.host_key) {
    Result<ssh::HostKey> key = ssh::ParseAuthorizedKey(line);
    if (!key) return Fail("parse host key :{}", line);
    pinned.push_back(std::move(*key));
  }
  if (!pinned.empty()) {
    config.check_host_key = [pinned](const ssh::HostKey& key) -> Status {
      for (const ssh::HostKey& allowed : pinned) {
        if (allowed.blob == key.blob) return {};
      }
      return Fail("host key mismatch, server send :{} {}", key.type, Base64Encode(key.blob));
    };
  }
  auto adapter = std::make_shared<Ssh>(option, std::move(config));
  if (pinned.empty()) adapter->KeepHostKeys();
  return adapter;
}

}  // namespace kestrune::outbound
