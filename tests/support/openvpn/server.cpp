#include "tests/support/openvpn/server.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"

namespace kestrune::test {
namespace {

std::string Read(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

void Run(const std::vector<std::string>& command) {
  const Result<std::string> ran = RunProgram(command);
  if (!ran) throw std::runtime_error(Join(command, " ") + ": " + ran.error().text());
}

// A certificate authority, the server's and the client's certificates, and the static keys.
struct Keys {
  Keys() {
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    Run(with(with({"openssl", "req", "-x509"}, ec),
             {"-keyout", Path("ca.key"), "-out", Path("ca.pem"), "-days", "2", "-subj",
              "/CN=Test Authority"}));
    for (const auto& [name, usage] :
         {std::pair<std::string, std::string>{"server", "serverAuth"}, {"client", "clientAuth"}}) {
      const std::string ext =
          folder
              .Write(name + ".ext",
                     fmt::format("extendedKeyUsage={}\nkeyUsage=digitalSignature\n", usage))
              .string();
      Run(with(with({"openssl", "req"}, ec), {"-keyout", Path(name + ".key"), "-out",
                                              Path(name + ".csr"), "-subj", "/CN=" + name}));
      Run({"openssl", "x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.pem"), "-CAkey",
           Path("ca.key"), "-CAcreateserial", "-days", "2", "-out", Path(name + ".pem"), "-extfile",
           ext});
    }
    Run({"openvpn", "--genkey", "secret", Path("static.key")});
    Run({"openvpn", "--genkey", "tls-crypt-v2-server", Path("v2-server.key")});
    Run({"openvpn", "--genkey", "tls-crypt-v2-client", Path("v2-client.key"), "--tls-crypt-v2",
         Path("v2-server.key")});
  }

  std::string Path(std::string_view name) const { return (folder / name).string(); }
  std::string File(std::string_view name) const { return Read(folder / name); }

  const TempDir folder;
};

const Keys& SharedKeys() {
  static const Keys* keys = new Keys();
  return *keys;
}

std::string Protection(const OpenVPNSetup& setup, std::string_view static_key,
                       std::string_view v2_key, std::string_view direction) {
  if (setup.protection == "tls-auth") return fmt::format("tls-auth {}{}", static_key, direction);
  if (setup.protection == "tls-crypt") return fmt::format("tls-crypt {}", static_key);
  return fmt::format("tls-crypt-v2 {}", v2_key);
}

}  // namespace

OpenVPNServer::OpenVPNServer(const NamespacePair& pair, OpenVPNSetup setup)
    : pair_(pair), setup_(std::move(setup)) {
  Start();
}

OpenVPNServer::~OpenVPNServer() {
  if (testing::Test::HasFailure()) std::cerr << Log();
}

void OpenVPNServer::Start() {
  const Keys& keys = SharedKeys();
  const std::string config = fmt::format(
      "dev tun\nproto {}\nlocal {}\nport {}\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"
      "ca {}\ncert {}\nkey {}\ndh none\n{}\nauth {}\ndata-ciphers {}\n{}{}{}verb 3\n",
      setup_.proto == "tcp" ? "tcp-server" : "udp", NamespacePair::ServerLinkAddress(),
      kOpenVPNPort, keys.Path("ca.pem"), keys.Path("server.pem"), keys.Path("server.key"),
      Protection(setup_, keys.Path("static.key"), keys.Path("v2-server.key"), " 0"), setup_.auth,
      setup_.cipher, setup_.lzo ? "comp-lzo yes\nallow-compression yes\n" : "",
      setup_.reneg_seconds > 0 ? fmt::format("reneg-sec {}\n", setup_.reneg_seconds) : "",
      setup_.server_extra);
  const std::string file = folder_.Write("server.conf", config).string();
  process_.emplace(
      std::vector<std::string>{"ip", "netns", "exec", pair_.server(), "openvpn", "--config", file});
  if (!WaitFor([&] { return Contains(process_->Output(), "Initialization Sequence Completed"); })) {
    throw std::runtime_error("openvpn did not start: " + process_->Output());
  }
}

void OpenVPNServer::Stop() {
  process_->Kill();
  (void)process_->Wait();
  process_.reset();
}

std::string OpenVPNServer::Log() const { return process_ ? process_->Output() : ""; }

std::string OpenVPNProxy(const OpenVPNSetup& setup, std::string_view extra) {
  const Keys& keys = SharedKeys();
  std::string protection;
  if (setup.protection == "tls-auth") {
    protection = fmt::format("tls-auth: {}, key-direction: '1'", Quote(keys.File("static.key")));
  } else if (setup.protection == "tls-crypt") {
    protection = fmt::format("tls-crypt: {}", Quote(keys.File("static.key")));
  } else {
    protection = fmt::format("tls-crypt-v2: {}", Quote(keys.File("v2-client.key")));
  }
  return fmt::format(
      "{{name: vpn, type: openvpn, server: {}, port: {}, proto: {}, cipher: {}, auth: {}, "
      "data-ciphers: [{}], comp-lzo: {}, ca: {}, cert: {}, key: {}, {}{}{}}}",
      NamespacePair::ServerLinkAddress(), kOpenVPNPort, setup.proto, setup.cipher, setup.auth,
      setup.cipher, setup.lzo ? "yes" : "no", Quote(keys.File("ca.pem")),
      Quote(keys.File("client.pem")), Quote(keys.File("client.key")), protection,
      extra.empty() ? "" : ", ", extra);
}

openvpn::ClientConfig OpenVPNClientConfig(const OpenVPNSetup& setup) {
  const Keys& keys = SharedKeys();
  openvpn::ClientConfig config;
  config.remote_host = NamespacePair::ServerLinkAddress().ToString();
  config.remote_port = kOpenVPNPort;
  config.proto = setup.proto;
  config.cipher = setup.cipher;
  config.auth = setup.auth;
  config.comp_lzo = setup.lzo ? "yes" : "no";
  config.ca = keys.File("ca.pem");
  config.cert = keys.File("client.pem");
  config.key = keys.File("client.key");
  if (setup.protection == "tls-auth") {
    config.tls_auth = keys.File("static.key");
    config.key_direction = "1";
  } else if (setup.protection == "tls-crypt") {
    config.tls_crypt = keys.File("static.key");
  } else {
    config.tls_crypt_v2 = keys.File("v2-client.key");
  }
  const Status prepared = config.Prepare();
  if (!prepared) throw std::runtime_error(prepared.error().text());
  return config;
}

OpenVPNKernelClient::OpenVPNKernelClient(const NamespacePair& pair, const OpenVPNSetup& setup) {
  const Keys& keys = SharedKeys();
  const std::string config = fmt::format(
      "client\ndev tun\nproto {}\nremote {} {}\nnobind\nca {}\ncert {}\nkey {}\n{}\nauth {}\n"
      "data-ciphers {}\n{}verb 3\n",
      setup.proto == "tcp" ? "tcp-client" : "udp", NamespacePair::ServerLinkAddress(), kOpenVPNPort,
      keys.Path("ca.pem"), keys.Path("client.pem"), keys.Path("client.key"),
      Protection(setup, keys.Path("static.key"), keys.Path("v2-client.key"), " 1"), setup.auth,
      setup.cipher, setup.lzo ? "comp-lzo yes\nallow-compression yes\n" : "");
  const std::string file = folder_.Write("client.conf", config).string();
  process_.emplace(
      std::vector<std::string>{"ip", "netns", "exec", pair.client(), "openvpn", "--config", file});
  if (!WaitFor([&] { return Contains(process_->Output(), "Initialization Sequence Completed"); })) {
    throw std::runtime_error("openvpn client did not start: " + process_->Output());
  }
}

}  // namespace kestrune::test
