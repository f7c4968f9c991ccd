#include "bench/core/load.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>

#include "base/bytes.h"

namespace kestrune::bench {
namespace {

constexpr std::string_view kDownload = "D";
constexpr std::string_view kEcho = "E";
constexpr std::string_view kHold = "H";
constexpr size_t kBlockSize = 256 * 1024;
constexpr int kOriginThreads = 32;

void Check(bool fine, const char* what) {
  if (!fine) throw std::system_error(errno, std::generic_category(), what);
}

Socket OpenSocket() {
  Socket opened(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  Check(setsockopt(opened.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0, "socket");
  return opened;
}

sockaddr_in Ipv4Address(const std::string& text, uint16_t port) {
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
  Check(inet_pton(AF_INET, text.c_str(), &address.sin_addr) == 1, "address");
  return address;
}

double Seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }

// The sum of what `work(deadline)` counts on each of several threads, per second.
double Rate(int threads, Duration length, const std::function<double(TimePoint)>& work) {
  const TimePoint start = Now();
  std::vector<std::future<double>> counts(threads);
  for (auto& count : counts) count = std::async(std::launch::async, work, start + length);
  double total = 0;
  for (auto& count : counts) total += count.get();
  return total / Seconds(Now() - start);
}

void Serve(int listener) {
  const std::string block(kBlockSize, 'x');
  std::vector<Socket> held;
  while (true) {
    Socket conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd() < 0) return;
    // A client that vanished without a word, as through a tunnel whose server stopped, must not
    // hold the download here until TCP gives up.
    const timeval patience{.tv_sec = 30};
    setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
    for (char wish; recv(conn.fd(), &wish, 1, 0) == 1;) {
      if (wish == kDownload[0]) {
        while (send(conn.fd(), block.data(), block.size(), MSG_NOSIGNAL) > 0) continue;
        break;
      }
      send(conn.fd(), &wish, 1, MSG_NOSIGNAL);
      if (wish == kHold[0]) {
        held.push_back(std::move(conn));
        break;
      }
    }
  }
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

Socket Socket::Connect(uint16_t port, const std::string& host, const std::string& interface) {
  Socket opened = OpenSocket();
  const timeval patience{.tv_sec = 30};
  setsockopt(opened.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  if (!interface.empty()) {
    Check(setsockopt(opened.fd(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                     interface.size()) == 0,
          "bind to device");
  }
  const sockaddr_in address = Ipv4Address(host, port);
  Check(connect(opened.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0,
        "connect");
  return opened;
}

void Socket::Send(std::string_view bytes) const {
  Check(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == std::ssize(bytes), "send");
}

std::string Socket::Receive(size_t count) const {
  std::string bytes(count, 0);
  Check(recv(fd_, bytes.data(), count, MSG_WAITALL) == std::ssize(bytes), "receive");
  return bytes;
}

Origin::Origin(const std::string& host) {
  const Socket listener = OpenSocket();
  sockaddr_in address = Ipv4Address(host, 0);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  Check(bind(listener.fd(), generic, size) == 0 && listen(listener.fd(), SOMAXCONN) == 0 &&
            getsockname(listener.fd(), generic, &size) == 0,
        "listen");
  port_ = ntohs(address.sin_port);
  const pid_t parent = getpid();
  server_ = fork();
  Check(server_ >= 0, "fork");
  if (server_ > 0) return;
  // Only the listener: the other origins' ends, and the pipes whose end tells a core to stop, are
  // not this process's to hold.
  close_range(STDERR_FILENO + 1, listener.fd() - 1, 0);
  close_range(listener.fd() + 1, ~0u, 0);
  // It ends with the measuring process. Not by a signal at the parent's death: that comes when the
  // thread that forked ends, and an origin in another namespace is made on a thread of its own.
  try {
    std::vector<std::thread> workers;
    for (int i = 0; i < kOriginThreads; ++i) workers.emplace_back(Serve, listener.fd());
    while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    _exit(0);
  } catch (...) {
  }
  _exit(1);
}

Origin::~Origin() {
  kill(server_, SIGKILL);
  waitpid(server_, nullptr, 0);
}

UdpEcho::UdpEcho() : socket_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = Ipv4Address("127.0.0.1", 0);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  const timeval patience{.tv_usec = 100'000};
  Check(bind(socket_.fd(), generic, size) == 0 && getsockname(socket_.fd(), generic, &size) == 0 &&
            setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)) == 0,
        "listen udp");
  port_ = ntohs(address.sin_port);
  worker_ = std::jthread([this] {
    char datagram[65536];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t from_size = sizeof(from);
      const ssize_t count = recvfrom(socket_.fd(), datagram, sizeof(datagram), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
      if (count < 0) continue;
      sendto(socket_.fd(), datagram, count, 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  worker_.join();
}

double DatagramsPerSecond(uint16_t echo_port, uint16_t socks_port, size_t size, int window,
                          Duration length) {
  std::optional<Socket> control;
  sockaddr_in relay = Ipv4Address("127.0.0.1", echo_port);
  std::string header;
  if (socks_port != 0) {
    control.emplace(Socket::Connect(socks_port));
    control->Send(AsText(Bytes{5, 1, 0}));
    control->Receive(2);
    control->Send(AsText(Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::string reply = control->Receive(10);
    Check(reply[1] == 0, "udp associate");
    std::memcpy(&relay.sin_port, reply.data() + 8, 2);
    header = AsText(ByteWriter().Put(Bytes{0, 0, 0, 1, 127, 0, 0, 1}).U16(echo_port).view());
  }
  const Socket flow(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Long enough for a datagram that is coming, short enough that a lost one costs little.
  const timeval patience{.tv_usec = 20'000};
  Check(setsockopt(flow.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)) == 0 &&
            connect(flow.fd(), reinterpret_cast<const sockaddr*>(&relay), sizeof(relay)) == 0,
        "connect udp");
  const std::string datagram = header + std::string(size, 'u');
  std::string reply(datagram.size() + 64, 0);
  double echoed = 0;
  const TimePoint start = Now();
  for (const TimePoint end = start + length; Now() < end;) {
    for (int i = 0; i < window; ++i) flow.Send(datagram);
    for (int i = 0; i < window; ++i) {
      if (recv(flow.fd(), reply.data(), reply.size(), 0) != std::ssize(datagram)) break;
      ++echoed;
    }
  }
  return echoed / Seconds(Now() - start);
}

double MachineLoad() {
  std::ifstream averages("/proc/loadavg");
  double last_minute = 0;
  averages >> last_minute;
  return last_minute;
}

Route Plain(uint16_t port, const std::string& address, const std::string& interface) {
  return [=] { return Socket::Connect(port, address, interface); };
}

Route ThroughHttpProxy(uint16_t proxy_port, const std::string& host, uint16_t port) {
  return [proxy_port,
          request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n\r\n", host, port)] {
    Socket conn = Socket::Connect(proxy_port);
    conn.Send(request);
    for (std::string answer; !answer.ends_with("\r\n\r\n");) {
      char part[256];
      const ssize_t count = recv(conn.fd(), part, sizeof(part), 0);
      Check(count > 0, "read the proxy's answer");
      answer.append(part, count);
    }
    return conn;
  };
}

Route ThroughSocksProxy(uint16_t proxy_port, uint16_t port) {
  return [=] {
    Socket conn = Socket::Connect(proxy_port);
    conn.Send(AsText(Bytes{5, 1, 0}));
    conn.Receive(2);
    conn.Send(AsText(ByteWriter().Put(Bytes{5, 1, 0, 1, 127, 0, 0, 1}).U16(port).view()));
    conn.Receive(10);
    return conn;
  };
}

double MegabytesPerSecond(const Route& route, int streams, Duration length) {
  return Rate(streams, length, [&](TimePoint end) {
    const Socket conn = route();
    conn.Send(kDownload);
    std::string block(kBlockSize, 0);
    double total = 0;
    do {
      const ssize_t count = recv(conn.fd(), block.data(), block.size(), 0);
      Check(count > 0, "download");
      total += count;
    } while (Now() < end);
    return total / 1e6;
  });
}

double ConnectionsPerSecond(const Route& route, int clients, Duration length) {
  return Rate(clients, length, [&](TimePoint end) {
    double count = 0;
    do {
      const Socket conn = route();
      conn.Send(kEcho);
      conn.Receive(1);
      ++count;
    } while (Now() < end);
    return count;
  });
}

double RoundTripMicroseconds(const Route& route, Duration length) {
  const Socket conn = route();
  std::vector<double> trips;
  for (TimePoint end = After(length), start; (start = Now()) < end || trips.empty();) {
    conn.Send(kEcho);
    conn.Receive(1);
    trips.push_back(Seconds(Now() - start) * 1e6);
  }
  return Median(std::move(trips));
}

std::vector<Socket> IdleConnections(const Route& route, int count) {
  std::vector<Socket> conns;
  for (int i = 0; i < count; ++i) {
    conns.push_back(route());
    conns.back().Send(kHold);
    conns.back().Receive(1);
  }
  return conns;
}

double Median(std::vector<double> samples) {
  const auto middle = samples.begin() + samples.size() / 2;
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

}  // namespace kestrune::bench
