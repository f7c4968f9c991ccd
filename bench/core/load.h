// The traffic of the benchmark. It runs on plain threads and blocking sockets, so that it costs
// little and shares no code with what it measures. Whatever goes wrong throws.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace kestrune::bench {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Socket();
  // To loopback, or to an IPv4 address, leaving by `interface` if one is named.
  static Socket Connect(uint16_t port, const std::string& address = "127.0.0.1",
                        const std::string& interface = "");

  int fd() const { return fd_; }
  void Send(std::string_view bytes) const;
  std::string Receive(size_t count) const;

 private:
  int fd_;
};

// The far end. A connection's first byte says what it wants. It serves from a process of its own,
// as a server elsewhere would: a program that connects through a proxy holds only its own ends,
// which is what the proxy's search for the program behind a connection walks.
class Origin {
 public:
  // On loopback, or on an IPv4 address of this namespace.
  explicit Origin(const std::string& address = "127.0.0.1");
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;
  ~Origin();
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t server_;
};

// Sends each datagram back to where it came from.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  uint16_t port() const { return port_; }

 private:
  Socket socket_;
  uint16_t port_;
  std::atomic<bool> stop_ = false;
  std::jthread worker_;
};

// Datagrams of `size` bytes that came back per second, `window` of them sent at a time, to the
// echo on loopback: straight, or with a proxy port through its SOCKS5 UDP association.
double DatagramsPerSecond(uint16_t echo_port, uint16_t socks_port, size_t size, int window,
                          Duration length);
// The system's load average over the last minute.
double MachineLoad();

// Opens a connection that leads to the origin.
using Route = std::function<Socket()>;
Route Plain(uint16_t port, const std::string& address = "127.0.0.1",
            const std::string& interface = "");
Route ThroughHttpProxy(uint16_t proxy_port, const std::string& host, uint16_t port);
Route ThroughSocksProxy(uint16_t proxy_port, uint16_t port);

double MegabytesPerSecond(const Route& route, int streams, Duration length);
double ConnectionsPerSecond(const Route& route, int clients, Duration length);
// The median.
double RoundTripMicroseconds(const Route& route, Duration length);
// Each has carried a byte both ways. The origin keeps its ends for as long as it lives.
std::vector<Socket> IdleConnections(const Route& route, int count);

double Median(std::vector<double> samples);

}  // namespace kestrune::bench
