// The SSH adapter against OpenSSH's server and Dropbear, each started here on a loopback port with
// keys and settings of its own. Both see a private copy of the account files, mounted for them
// alone, in which the user has a known password and a home in the test's folder.
#include <thread>

#include "base/encoding.h"
#include "base/text.h"
#include "core/Corvane/constant/path.h"
#include "core/runtime/channel.h"
#include "core/runtime/socket.h"
#include "core/runtime/sync.h"
#include "core/wire/ssh/client.h"
#include "core/wire/ssh/packet.h"
#include "platform/files.h"
#include "tests/support/mux/slow_upload.h"
#include "tests/support/process.h"
#include "tests/support/protocols/rig.h"
#include "tests/support/result_matchers.h"
#include "tests/support/servers.h"
#include "tests/support/streams.h"
#include "tests/support/wait_for.h"

namespace kestrune::test {
namespace {

constexpr char kPassword[] = "secret";
constexpr char kPassphrase[] = "open sesame";

std::string Run(const std::vector<std::string>& command) { return Must(RunProgram(command)); }

size_t Occurrences(std::string_view text, std::string_view word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

// A home of the engine's own for the test, where the host keys that servers show are kept.
struct EngineHome {
  EngineHome() { Paths().SetHomeDir(folder.path().string()); }
  TempDir folder;
};

// A folder with the client's key, the account files, and whatever a server keeps.
struct Accounts {
  Accounts() {
    Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", kPassphrase, "-C", "client", "-f",
         (folder / "client").string()});
    client_key = Must(platform::ReadFile(folder / "client"));
    const std::string client_public = Must(platform::ReadFile(folder / "client.pub"));
    folder.Write("home/.ssh/authorized_keys", client_public);
    std::filesystem::permissions(folder / "home", std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder / "home/.ssh", std::filesystem::perms::owner_all);
    const std::string hash(Trim(Run({"openssl", "passwd", "-6", kPassword})));
    std::string shadow;
    const std::string real_shadow = Must(platform::ReadFile("/etc/shadow"));
    for (const std::string_view line : Split(real_shadow, "\n")) {
      if (line.empty()) continue;
      const std::vector<std::string_view> fields = Split(line, ":");
      shadow += fields[0] == "root"
                    ? fmt::format("root:{}:{}\n", hash, Cut(Cut(line, ":").after, ":").after)
                    : fmt::format("{}\n", line);
    }
    folder.Write("shadow", shadow);
    std::string passwd;
    const std::string real_passwd = Must(platform::ReadFile("/etc/passwd"));
    for (const std::string_view line : Split(real_passwd, "\n")) {
      if (line.empty()) continue;
      std::vector<std::string> fields = ToStrings(Split(line, ":"));
      if (fields[0] == "root" && fields.size() >= 7) fields[5] = (folder / "home").string();
      passwd += Join(fields, ":") + "\n";
    }
    folder.Write("passwd", passwd);
  }

  // Runs the server in a mount namespace of its own, where the copies stand in for the real files.
  std::vector<std::string> Privately(const std::string& command) const {
    // OpenSSH's server also wants a folder of its own under /run.
    return {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        fmt::format("mount -t tmpfs tmpfs /run && mkdir /run/sshd && "
                    "mount --bind {0}/shadow /etc/shadow && mount --bind {0}/passwd /etc/passwd "
                    "&& exec {1}",
                    folder.path().string(), command)};
  }

  TempDir folder;
  std::string client_key;
};

struct SshServer {
  std::string name;
  std::unique_ptr<Process> process;
  uint16_t port = 0;
  std::string host_key;  // its authorized-keys line
};

SshServer StartOpenSsh(const Accounts& accounts, std::string_view more_config = "") {
  const TempDir& folder = accounts.folder;
  // A server before this one may have left its key.
  std::filesystem::remove(folder / "openssh_host");
  Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (folder / "openssh_host").string()});
  SshServer server{.name = "openssh", .port = FreePort()};
  const std::string config =
      folder
          .Write("sshd_config",
                 fmt::format(R"(
ListenAddress 127.0.0.1:{}
HostKey {}
PidFile {}
AuthorizedKeysFile {}
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin yes
StrictModes no
AllowTcpForwarding yes
{}
)",
                             server.port, (folder / "openssh_host").string(),
                             (folder / "sshd.pid").string(),
                             (folder / "home/.ssh/authorized_keys").string(), more_config))
          .string();
  server.process = std::make_unique<Process>(
      accounts.Privately(fmt::format("/usr/sbin/sshd -D -e -f {}", config)));
  server.host_key = Trim(Must(platform::ReadFile(folder / "openssh_host.pub")));
  EXPECT_TRUE(WaitForPort(server.port)) << server.process->Errors();
  return server;
}

SshServer StartDropbear(const Accounts& accounts) {
  const TempDir& folder = accounts.folder;
  const std::string key = (folder / "dropbear_host").string();
  Run({"dropbearkey", "-t", "ed25519", "-f", key});
  SshServer server{.name = "dropbear", .port = FreePort()};
  const std::string shown = Run({"dropbearkey", "-y", "-f", key});
  for (const std::string_view line : Split(shown, "\n")) {
    if (line.starts_with("ssh-")) server.host_key = std::string(Trim(line));
  }
  server.process = std::make_unique<Process>(
      accounts.Privately(fmt::format("/usr/sbin/dropbear -F -E -p 127.0.0.1:{} -r {} -P {}",
                                     server.port, key, (folder / "dropbear.pid").string())));
  EXPECT_TRUE(WaitForPort(server.port)) << server.process->Errors();
  return server;
}

// Copies what `from` gives to `to` until either fails, and then closes `to`.
void CopyThenClose(Stream& from, Stream& to) {
  Bytes buffer(16384);
  while (const Result<size_t> count = from.Read(buffer)) {
    if (!to.Write(ByteView(buffer).first(*count))) break;
  }
  to.Close();
}

// Relays to the server and counts the connections that it is asked for. What the server sends
// passes through the faults.
class CountingRelay {
 public:
  explicit CountingRelay(uint16_t port, const Faults& faults = {})
      : server_([port, faults](const StreamPtr& conn) {
          const StreamPtr upstream = WithFaults(Must(ConnectTcp({}, Loopback(port))), faults);
          TaskGroup copies;
          (void)copies.Spawn([&] { CopyThenClose(*upstream, *conn); });
          CopyThenClose(*conn, *upstream);
          copies.Wait();
        }) {}

  uint16_t port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }

 private:
  TcpServer server_;
};

// Relays to the server until it goes dark: from then on it passes nothing on either way, and
// closes nothing, as a path that a NAT forgot.
class DarkeningRelay {
 public:
  explicit DarkeningRelay(uint16_t port)
      : server_([this, port](const StreamPtr& conn) {
          const StreamPtr upstream = Must(ConnectTcp({}, Loopback(port)));
          TaskGroup copies;
          (void)copies.Spawn([&] { Copy(*upstream, *conn); });
          Copy(*conn, *upstream);
          copies.Wait();
        }) {}

  uint16_t port() const { return server_.port(); }
  void GoDark() { dark_ = true; }

 private:
  void Copy(Stream& from, Stream& to) {
    Bytes buffer(16384);
    while (const Result<size_t> count = from.Read(buffer)) {
      if (!dark_ && !to.Write(ByteView(buffer).first(*count))) break;
    }
    to.Close();
  }

  std::atomic<bool> dark_ = false;
  TcpServer server_;
};

class SshPeer : public testing::TestWithParam<std::string_view> {
 protected:
  SshPeer()
      : server_(GetParam() == "openssh" ? StartOpenSsh(accounts_) : StartDropbear(accounts_)) {}
  ~SshPeer() override {
    if (HasFailure()) std::cerr << server_.process->Errors();
  }

  ProxyPtr Proxy(uint16_t port, std::string_view keys) const {
    return Must(NewProxy(port, fmt::format("type: ssh, username: root, {}", keys)));
  }
  std::string KeyOption() const {
    return fmt::format("private-key: {}, private-key-passphrase: '{}'", Quote(accounts_.client_key),
                       kPassphrase);
  }

  const EngineHome home_;
  const Accounts accounts_;
  const SshServer server_;
  const EchoServer target_;
};
INSTANTIATE_TEST_SUITE_P(, SshPeer, testing::Values("openssh", "dropbear"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(SshPeer, CarriesStreamsWithAPasswordOrAKey) {
  const std::string pinned = fmt::format("host-key: [{}]", Quote(server_.host_key));
  for (const std::string& keys : {fmt::format("password: {}, {}", kPassword, pinned),
                                  fmt::format("{}, {}", KeyOption(), pinned),
                                  fmt::format("{}, password: wrong", KeyOption())}) {
    SCOPED_TRACE(keys);
    const ProxyPtr proxy = Proxy(server_.port, keys);
    EXPECT_OK(CheckTcp(*proxy, target_.addr(), 2 << 20));
  }
}

TEST_P(SshPeer, SharesOneConnectionAndMakesItAgain) {
  const CountingRelay relay(server_.port);
  const ProxyPtr proxy = Proxy(relay.port(), fmt::format("password: {}", kPassword));
  std::vector<StreamPtr> streams(2);
  TaskGroup dials;
  for (StreamPtr& stream : streams) {
    (void)dials.Spawn([&] { stream = Must(DialThrough(*proxy, target_.addr())); },
                      Placement::kNextLoop);
  }
  dials.Wait();
  for (const StreamPtr& stream : streams) EXPECT_OK(CheckEcho(*stream, 100000));
  EXPECT_EQ(relay.accepted(), 1);

  proxy->Close();
  EXPECT_TRUE(WaitFor([&] { return !ReadU8(*streams[0]); }));
  EXPECT_OK(CheckTcp(*proxy, target_.addr(), 1000));
  EXPECT_EQ(relay.accepted(), 2);
}

TEST_P(SshPeer, AWrongCredentialOrHostKeyReachesNothing) {
  const std::string other_key =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format("password: wrong"), ""},
      {fmt::format("private-key: {}, private-key-passphrase: wrong", Quote(accounts_.client_key)),
       ""},
      {fmt::format("password: {}, host-key: ['{}']", kPassword, other_key),
       "host key mismatch, server send :ssh-ed25519 "},
  };
  for (const auto& [keys, expected] : cases) {
    SCOPED_TRACE(keys);
    const ProxyPtr proxy = Proxy(server_.port, keys);
    const Result<StreamPtr> dialed = DialThrough(*proxy, target_.addr());
    ASSERT_FALSE(dialed);
    EXPECT_THAT(ErrorText(dialed), testing::HasSubstr(expected));
  }
  EXPECT_EQ(target_.accepted(), 0);
}

// Without host-key, the key that the server shows at the first login is kept, and from then on
// a server at that address must show it.
TEST_P(SshPeer, KeepsTheServersFirstKeyAndRefusesAnother) {
  const std::string path = Paths().SshHostKeys();
  const std::string address = fmt::format("127.0.0.1:{}", server_.port);
  const std::vector<std::string_view> shown = Fields(server_.host_key);
  ASSERT_GE(shown.size(), 2U);
  const std::string password = fmt::format("password: {}", kPassword);

  // A login that fails, and keys of the configuration's own, keep nothing.
  EXPECT_FALSE(DialThrough(*Proxy(server_.port, "password: wrong"), target_.addr()));
  EXPECT_OK(CheckTcp(
      *Proxy(server_.port, fmt::format("{}, host-key: [{}]", password, Quote(server_.host_key))),
      target_.addr(), 1000));
  EXPECT_FALSE(std::filesystem::exists(path));

  const std::string kept = fmt::format("{} {} {}\n", address, shown[0], shown[1]);
  for (int connection = 0; connection < 2; ++connection) {
    EXPECT_OK(CheckTcp(*Proxy(server_.port, password), target_.addr(), 1000));
    EXPECT_EQ(Must(platform::ReadFile(path)), kept);
  }
  const int reached = target_.accepted();

  const std::string other_key =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  ASSERT_OK(platform::WriteFile(path, fmt::format("{} {}\n", address, other_key)));
  const Result<StreamPtr> refused = DialThrough(*Proxy(server_.port, password), target_.addr());
  EXPECT_EQ(ErrorText(refused),
            fmt::format("host key mismatch, server send :{} {}", shown[0], shown[1]));
  EXPECT_EQ(target_.accepted(), reached);
  EXPECT_EQ(Must(platform::ReadFile(path)), fmt::format("{} {}\n", address, other_key));
}

// Neither side reads for a while, so that both channel windows close, and nothing is lost.
TEST_P(SshPeer, WaitsOutClosedWindowsBothWays) {
  const TcpServer slow_echo([](const StreamPtr& conn) {
    Sleep(std::chrono::milliseconds(500));
    Echo(conn);
  });
  const ProxyPtr proxy = Proxy(server_.port, fmt::format("password: {}", kPassword));
  const StreamPtr stream = Must(DialThrough(*proxy, slow_echo.addr()));
  const Bytes sent = PatternBytes(12 << 20);
  TaskGroup writer;
  (void)writer.Spawn([&] { EXPECT_OK(stream->Write(sent)); }, Placement::kNextLoop);
  Sleep(std::chrono::seconds(1));
  Bytes received(sent.size());
  EXPECT_OK(ReadFull(*stream, received));
  writer.Wait();
  EXPECT_TRUE(received == sent);
}

// A channel given up before the server has answered it leaves a connection that still answers as
// it was, and ends one that has gone silent, so that the next dial makes a new connection rather
// than wait on that one for as long as its TCP retries last.
TEST_P(SshPeer, EndsAConnectionThatNoLongerAnswersOnceAChannelIsGivenUp) {
  DarkeningRelay live(server_.port);
  DarkeningRelay silent(server_.port);
  const auto connect = [](uint16_t port) {
    return Must(ssh::Connection::Handshake({}, Must(ConnectTcp({}, Loopback(port))),
                                           {.user = "root", .password = kPassword}));
  };
  const ssh::ConnectionPtr answering = connect(live.port());
  const ssh::ConnectionPtr gone = connect(silent.port());
  silent.GoDark();
  for (const ssh::ConnectionPtr& connection : {answering, gone}) {
    EXPECT_FALSE(
        connection->OpenTcp(Context().WithTimeout(Duration(0)), "127.0.0.1", target_.port()));
  }
  if (WaitFor([&] { return gone->IsClosed(); }, std::chrono::seconds(20))) {
    EXPECT_EQ(gone->Wait().text(), "ssh: the server stopped answering");
  } else {
    ADD_FAILURE() << "the connection that no longer answers is still open";
  }
  Sleep(std::chrono::seconds(1));
  EXPECT_FALSE(answering->IsClosed());
  EXPECT_OK(CheckEcho(*Must(answering->OpenTcp({}, "127.0.0.1", target_.port())), 1000));
  answering->Close();
  gone->Close();
}

// A closed connection lets go at once of all that it holds, one that was still waiting for the
// server's answer to whether it was there among them.
TEST_P(SshPeer, LetsGoOfAConnectionOnceClosed) {
  ssh::ConnectionPtr connection = Must(ssh::Connection::Handshake(
      {}, Must(ConnectTcp({}, Loopback(server_.port))), {.user = "root", .password = kPassword}));
  EXPECT_FALSE(
      connection->OpenTcp(Context().WithTimeout(Duration(0)), "127.0.0.1", target_.port()));
  const std::weak_ptr<ssh::Connection> held = connection;
  Sleep(std::chrono::milliseconds(200));
  connection->Close();
  connection.reset();
  EXPECT_TRUE(WaitFor([&] { return held.expired(); }, std::chrono::seconds(2)));
}

// A server that has yet to answer may still be hearing what was written before the question, on
// a path that takes our upload slowly: the connection lasts while the path takes more of it, and
// ends once it takes nothing.
TEST_P(SshPeer, KeepsAConnectionWhoseUploadASlowPathStillTakes) {
  const TcpServer sink([](const StreamPtr& conn) {
    Bytes buffer(16384);
    while (conn->Read(buffer)) {
    }
  });
  const auto uplink =
      std::make_shared<SlowUplink>(Must(ConnectTcp({}, Loopback(server_.port))), 4096);
  const ssh::ConnectionPtr connection =
      Must(ssh::Connection::Handshake({}, uplink, {.user = "root", .password = kPassword}));
  const StreamPtr upload = Must(connection->OpenTcp({}, "127.0.0.1", sink.port()));
  uplink->Throttle();
  TaskGroup writer;
  (void)writer.Spawn([&] { (void)upload->Write(PatternBytes(8 << 20)); }, Placement::kNextLoop);
  Sleep(std::chrono::seconds(1));
  EXPECT_FALSE(connection->OpenTcp(Context().WithTimeout(Duration(0)), "127.0.0.1", sink.port()));
  EXPECT_FALSE(WaitFor([&] { return connection->IsClosed(); }, std::chrono::seconds(13)))
      << connection->Wait().text();
  uplink->Stall();
  Sleep(std::chrono::seconds(1));
  EXPECT_FALSE(connection->OpenTcp(Context().WithTimeout(Duration(0)), "127.0.0.1", sink.port()));
  if (WaitFor([&] { return connection->IsClosed(); }, std::chrono::seconds(20))) {
    EXPECT_EQ(connection->Wait().text(), "ssh: the server stopped answering");
  } else {
    ADD_FAILURE() << "the connection whose path takes nothing is still open";
  }
  connection->Close();
  writer.Wait();
}

// A session over a channel, as a dialer-proxy through the connection has, counts its peer's
// patience from what the connection's path takes of the channel's data and, while some of that
// waits, of what goes before it: a stream opened behind an upload through a slow path is waited
// for while the path drains, and the session ends once it takes nothing.
TEST_P(SshPeer, ASessionOverAChannelWaitsForTheAnswerToAStreamOpenedBehindASlowUpload) {
  Channel<StreamPtr> accepted(1);
  Event done;
  const TcpServer far([&](const StreamPtr& conn) {
    if (accepted.Send({}, conn)) (void)done.Wait();
  });
  const auto uplink =
      std::make_shared<SlowUplink>(Must(ConnectTcp({}, Loopback(server_.port))), 4096);
  const ssh::ConnectionPtr connection =
      Must(ssh::Connection::Handshake({}, uplink, {.user = "root", .password = kPassword}));
  ExpectYamuxPatienceThroughASlowUpload(Must(connection->OpenTcp({}, "127.0.0.1", far.port())),
                                        *uplink, [&] { return accepted.Receive(); });
  done.Set();
  connection->Close();
}

// Each server says EOF, and then CLOSE, both where the far end of a channel's connection ended and
// where it reset, so a reset there can't be told from here: either reads as the end, never a cut.
TEST_P(SshPeer, ReadsTheEndOfTheFarConnectionWhetherItEndedOrReset) {
  for (const Ending how : {Ending::kClose, Ending::kAbort}) {
    SCOPED_TRACE(how == Ending::kAbort ? "reset" : "ended");
    const TcpServer far([&](const StreamPtr& conn) {
      if (conn->Write(AsBytes("hi"))) (void)ReadU8(*conn);
      how == Ending::kAbort ? conn->Abort() : conn->Close();
    });
    const ProxyPtr proxy = Proxy(server_.port, fmt::format("password: {}", kPassword));
    const StreamPtr stream = Must(DialThrough(*proxy, far.addr()));
    EXPECT_EQ(Must(ReadText(*stream, 2)), "hi");
    ASSERT_OK(stream->Write(AsBytes("!")));
    EXPECT_OK(CheckReadEnd(*stream, Ending::kClose));
  }
}

// A bit flipped on the way from the server ends the connection and says why.
TEST_P(SshPeer, EndsOnAPacketThatFailsItsAuthentication) {
  const CountingRelay relay(server_.port, {.flip_at = 200000});
  const ProxyPtr proxy = Proxy(relay.port(), fmt::format("password: {}", kPassword));
  const Status carried = CheckTcp(*proxy, target_.addr(), 4 << 20);
  EXPECT_THAT(ErrorText(carried), testing::HasSubstr("ssh: a packet failed its authentication"));
}

// With each cipher and key exchange, the server re-keys every few hundred kilobytes while two
// streams carry data both ways.
TEST(SshOpenSsh, CarriesStreamsThroughTheServersNewKeys) {
  const EngineHome home;
  const Accounts accounts;
  const EchoServer target;
  struct Algorithms {
    std::string_view cipher;
    std::string_view mac;
    std::string_view kex = "curve25519-sha256";
  };
  const Algorithms cases[] = {
      {"chacha20-poly1305@openssh.com", "<implicit>"},
      {"aes128-gcm@openssh.com", "<implicit>", "curve25519-sha256@libssh.org"},
      {"aes256-gcm@openssh.com", "<implicit>", "diffie-hellman-group14-sha256"},
      {"aes128-ctr", "hmac-sha2-256", "diffie-hellman-group14-sha1"},
      {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
      {"aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
      {"aes256-ctr", "hmac-sha1"},
  };
  for (const auto& [cipher, mac, kex] : cases) {
    const std::string used = fmt::format("cipher: {} MAC: {}", cipher, mac);
    SCOPED_TRACE(fmt::format("{} {}", used, kex));
    const SshServer server = StartOpenSsh(
        accounts,
        fmt::format("Ciphers {}\nKexAlgorithms {}\n{}RekeyLimit 512K\nLogLevel DEBUG1", cipher, kex,
                    mac.starts_with("<") ? "" : fmt::format("MACs {}\n", mac)));
    const ProxyPtr proxy = Must(
        NewProxy(server.port, fmt::format("type: ssh, username: root, password: {}", kPassword)));
    std::vector<StreamPtr> streams(2);
    for (StreamPtr& stream : streams) stream = Must(DialThrough(*proxy, target.addr()));
    TaskGroup echoes;
    for (const StreamPtr& stream : streams) {
      (void)echoes.Spawn([&] { EXPECT_OK(CheckEcho(*stream, 8 << 20)); }, Placement::kNextLoop);
    }
    echoes.Wait();
    EXPECT_TRUE(WaitFor([&] {
      const std::string log = server.process->Errors();
      return Occurrences(log, used) >= 10 &&
             Occurrences(log, fmt::format("kex: algorithm: {}", kex)) >= 5;
    })) << server.process->Errors().substr(0, 4000);
  }
}

// Here only our side asks for new keys, every few hundred kilobytes.
TEST(SshOpenSsh, CarriesStreamsThroughItsOwnNewKeys) {
  const Accounts accounts;
  const EchoServer target;
  const SshServer server = StartOpenSsh(accounts, "LogLevel DEBUG1");
  const ssh::ConnectionPtr connection = Must(ssh::Connection::Handshake(
      {}, Must(ConnectTcp({}, Loopback(server.port))),
      {.user = "root", .password = kPassword, .rekey_bytes = 256 << 10}));
  std::vector<StreamPtr> streams(2);
  for (StreamPtr& stream : streams) {
    stream = Must(connection->OpenTcp({}, "127.0.0.1", target.port()));
  }
  TaskGroup echoes;
  for (const StreamPtr& stream : streams) {
    (void)echoes.Spawn([&] { EXPECT_OK(CheckEcho(*stream, 4 << 20)); }, Placement::kNextLoop);
  }
  echoes.Wait();
  connection->Close();
  // The first key exchange and two of ours at least: data in flight during each can leave few.
  EXPECT_TRUE(WaitFor([&] {
    return Occurrences(server.process->Errors(), "SSH2_MSG_NEWKEYS received") >= 3;
  })) << server.process->Errors().substr(0, 4000);
}

// Once the keys are new, a packet of the largest length with the longest MAC is read whole, one
// byte at the end coming late, and fails its authentication: the length of an encrypt-then-MAC
// packet is sent in the clear, and anyone on the way may change it.
TEST(SshOpenSsh, ReadsAWholeForgedPacketOfTheLargestSize) {
  const Accounts accounts;
  const SshServer server =
      StartOpenSsh(accounts, "Ciphers aes128-ctr\nMACs hmac-sha2-512-etm@openssh.com");
  const TcpServer relay([&](const StreamPtr& conn) {
    const StreamPtr upstream = Must(ConnectTcp({}, Loopback(server.port)));
    TaskGroup copies;
    (void)copies.Spawn([&] { CopyThenClose(*conn, *upstream); });
    // The server's version and its packets in the clear, up to its NEWKEYS.
    std::array<uint8_t, 1> byte{};
    do {
      ASSERT_OK(ReadFull(*upstream, byte));
      ASSERT_OK(conn->Write(byte));
    } while (byte[0] != '\n');
    while (true) {
      std::array<uint8_t, 4> length{};
      ASSERT_OK(ReadFull(*upstream, length));
      Bytes body(LoadBigEndian<uint32_t>(length));
      ASSERT_OK(ReadFull(*upstream, body));
      ASSERT_OK(conn->Write(length));
      ASSERT_OK(conn->Write(body));
      if (body.size() > 1 && body[1] == 21) break;
    }
    Bytes forged(4 + ssh::kMaxPacketSize + 64);
    StoreBigEndian<uint32_t>(forged, uint32_t(ssh::kMaxPacketSize));
    ASSERT_OK(conn->Write(ByteView(forged).first(forged.size() - 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)conn->Write(ByteView(forged).last(1));
    copies.Wait();
    conn->Close();
  });
  const Result<ssh::ConnectionPtr> connection = ssh::Connection::Handshake(
      {}, Must(ConnectTcp({}, Loopback(relay.port()))), {.user = "root", .password = kPassword});
  EXPECT_THAT(ErrorText(connection), testing::HasSubstr(std::string(ssh::kErrBadPacket.text)));
}

TEST(SshAdapter, RefusesKeysItCannotUseAndCarriesNoDatagrams) {
  EXPECT_FALSE(Must(NewProxy(22, "type: ssh, username: u, password: p, udp: true"))->SupportUDP());
  EXPECT_THAT(ErrorText(NewProxy(22, "type: ssh, username: u, host-key: ['ssh-ed25519 !!']")),
              testing::HasSubstr("parse host key :ssh-ed25519 !!"));
  EXPECT_THAT(ErrorText(NewProxy(22, "type: ssh, username: u, private-key: /etc/shadow")),
              testing::HasSubstr("path is not subpath of home directory"));
  // A key in a form that we don't read is no path either, and the error must not quote it.
  const std::string putty = ErrorText(
      NewProxy(22,
               "type: ssh, username: u, private-key: \"PuTTY-User-Key-File-3: ssh-ed25519\\n"
               "Encryption: none\\nPrivate-Lines: 1\\nAAAAIGSecretLineOfTheKey\""));
  EXPECT_THAT(putty, testing::HasSubstr("private-key"));
  EXPECT_THAT(putty, testing::Not(testing::HasSubstr("SecretLine")));
}

}  // namespace
}  // namespace kestrune::test
