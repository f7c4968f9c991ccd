/*
 * Tests the joining of a named pipe to a loopback socket, from both sides. In the first three
 * tests the pipe's server is a plain handle and the bridge is its client, started by ConnectLocal;
 * in the last two ListenLocal serves the pipe, and a client opened with CreateFileW must come out
 * of Accept as a socket. The sockets do not block, so the helpers poll them, while the pipe
 * handles block. Pipe names end in a random number, so that runs side by side do not meet on one
 * name.
 */
#include "platform/windows/pipe_bridge.h"

#include <thread>

#include "platform/pipe_server.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "platform/windows/owner_only.h"
#include "platform/windows/socket_address.h"
#include "platform/windows/windows_error.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

// The app's end, as its pipe server makes it: for the current user, one client.
HANDLE MakePipe(const std::string& name) {
  // The name must be new and takes a single instance, so a name that already exists fails here
  // instead of joining somebody else's pipe. Calls on the handle wait, and a byte pipe keeps no
  // message boundaries.
  return CreateNamedPipeW(Wide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                          PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
                          0, Must(OwnerOnlyAttributes(false)));
}

// Reads until at least `size` bytes have come, the stream ends or an error occurs. A shorter text
// therefore means an end or an error, and since each read takes up to 4096 bytes, the text may
// also be longer than asked. There is no time limit.
std::string Receive(SocketHandle socket, size_t size) {
  std::string received;
  while (received.size() < size) {
    char buffer[4096];
    const SocketResult result =
        platform::Receive(socket, MutableBytes(reinterpret_cast<uint8_t*>(buffer), sizeof(buffer)));
    if (result.would_block) {
      Sleep(1);
      continue;
    }
    if (result.error || result.count == 0) break;
    received.append(buffer, result.count);
  }
  return received;
}

// What the pipe's end reads of a text that the socket's end sends.
std::string ThroughToThePipe(SocketHandle socket, HANDLE pipe, std::string_view text) {
  const ByteView bytes = AsBytes(text);
  // A short send is told apart here, since the blocking read below might otherwise wait for bytes
  // that were never sent.
  if (Send(socket, {&bytes, 1}).count != text.size()) return "not sent";
  std::string read(text.size(), '\0');
  DWORD count = 0;
  if (!ReadFile(pipe, read.data(), static_cast<DWORD>(read.size()), &count, nullptr)) return "";
  read.resize(count);
  return read;
}

TEST(PipeBridge, CarriesBothWaysAndEndsWithEitherSide) {
  const std::string name = R"(\\.\pipe\kestrune-test-)" + std::to_string(FastRandom());
  const HANDLE pipe = MakePipe(name);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const SocketHandle socket = Must(OpenLocalSocket());
  ASSERT_FALSE(ConnectLocal(socket, name).error);
  // ConnectLocal has opened the pipe before this call, in which case ConnectNamedPipe returns zero
  // with ERROR_PIPE_CONNECTED; that counts as connected.
  ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  // The test is both server and client of the pipe, so either way of asking must give this
  // process.
  EXPECT_EQ(Must(PipePeerProcessId(reinterpret_cast<intptr_t>(pipe))), GetCurrentProcessId());
  EXPECT_EQ(Must(LocalServerProcessId(socket)), GetCurrentProcessId());

  const std::string large(300'000, 'x');
  // The text of 300,000 bytes is far larger than the pipe's buffer of 65,536, so WriteFile waits
  // until the other side reads. On the test's own thread it could keep Receive from ever starting.
  std::thread writer([&] {
    DWORD written = 0;
    WriteFile(pipe, large.data(), static_cast<DWORD>(large.size()), &written, nullptr);
  });
  EXPECT_EQ(Receive(socket, large.size()), large);
  writer.join();

  EXPECT_EQ(ThroughToThePipe(socket, pipe, "hello"), "hello");

  // The app ends the pipe: the core hears the end of its stream.
  DisconnectNamedPipe(pipe);
  // Asking for one byte makes Receive wait for the end; an empty text shows that nothing came
  // before it.
  EXPECT_EQ(Receive(socket, 1), "");
  CloseSocket(socket);
  CloseHandle(pipe);
}

TEST(PipeBridge, FailsAtOnceWithoutAPipe) {
  const SocketHandle socket = Must(OpenLocalSocket());
  // A well-formed name that nobody serves, then a path that is no pipe name: both must come back
  // as errors from the call itself.
  EXPECT_TRUE(ConnectLocal(socket, R"(\\.\pipe\kestrune-test-none)").error);
  EXPECT_TRUE(ConnectLocal(socket, "C:/not/a/pipe").error);
  CloseSocket(socket);
}

TEST(PipeBridge, TheCoreEndingClosesThePipe) {
  const std::string name = R"(\\.\pipe\kestrune-test-)" + std::to_string(FastRandom());
  const HANDLE pipe = MakePipe(name);
  const SocketHandle socket = Must(OpenLocalSocket());
  ASSERT_FALSE(ConnectLocal(socket, name).error);
  ConnectNamedPipe(pipe, nullptr);
  CloseSocket(socket);
  char buffer[1];
  DWORD read = 0;
  // The read blocks until the bridge has seen the socket close and has let go of its end of the
  // pipe, so no polling is needed.
  EXPECT_FALSE(ReadFile(pipe, buffer, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(pipe);
}

// Polls every 5 ms, so 200 ms make 40 tries. Accept says would_block both when nobody waits and
// when it has just turned a stranger away, and the loop goes on in either case. An error ends it
// early with `accepted` still kNoSocket.
SocketHandle AcceptWithin(SocketHandle listener, int milliseconds) {
  SocketHandle accepted = kNoSocket;
  AddrPort peer;
  for (int waited = 0; waited < milliseconds; waited += 5, Sleep(5)) {
    if (!Accept(listener, accepted, peer).would_block) return accepted;
  }
  return kNoSocket;
}

TEST(PipeBridge, ServesAPipeToItsListenerAlone) {
  const std::string name = R"(\\.\pipe\kestrune-test-)" + std::to_string(FastRandom());
  const SocketHandle listener = Must(OpenLocalSocket());
  ASSERT_TRUE(ListenLocal(listener, name));
  const SocketHandle again = Must(OpenLocalSocket());
  EXPECT_FALSE(ListenLocal(again, name)) << "served already";
  CloseSocket(again);

  // Anybody may reach the loopback port, but only the pipe's clients come through.
  const SocketHandle stranger = Must(OpenSocket(SocketKind::kStream, IpAddr::LoopbackV4(), {}));
  while (Connect(stranger, LocalAddress(listener)).would_block) Sleep(1);
  // The stranger's connection succeeds as far as TCP goes; Accept then closes it, so the wait runs
  // its full 200 ms.
  EXPECT_EQ(AcceptWithin(listener, 200), kNoSocket);

  const HANDLE client = CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  const SocketHandle served = AcceptWithin(listener, 5000);
  ASSERT_NE(served, kNoSocket);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(client, "hi", 2, &written, nullptr));
  EXPECT_EQ(Receive(served, 2), "hi");
  EXPECT_EQ(ThroughToThePipe(served, client, "back"), "back");

  CloseHandle(client);
  EXPECT_EQ(Receive(served, 1), "") << "the client's end ends the stream";
  for (const SocketHandle socket : {served, stranger, listener}) CloseSocket(socket);
  bool gone = false;
  // The pipe goes away on another thread's time, hence up to 100 tries 10 ms apart. Only
  // ERROR_FILE_NOT_FOUND counts as gone: a busy pipe also fails to open, yet still exists.
  for (int tries = 0; tries < 100 && !gone; ++tries, Sleep(10)) {
    const HANDLE late =
        CreateFileW(Wide(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    gone = late == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND;
    if (late != INVALID_HANDLE_VALUE) CloseHandle(late);
  }
  EXPECT_TRUE(gone) << "the pipe ends with its listener";
}

// Another program may connect from any loopback address with the port of a bridge that the
// listener has not taken in yet: only the bridge's own address comes through.
TEST(PipeBridge, TakesNoOtherAddressWithTheBridgesPortForIt) {
  const std::string name = R"(\\.\pipe\kestrune-test-)" + std::to_string(FastRandom());
  const SocketHandle listener = Must(OpenLocalSocket());
  ASSERT_TRUE(ListenLocal(listener, name));
  const HANDLE client = CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // The bridge's connection, taken past the check, so that its port is still awaited.
  SocketAddress bridge;
  SOCKET taken = INVALID_SOCKET;
  // The plain accept leaves out the check in platform::Accept, which would use up the awaited
  // port. The listener does not block, so this polls for up to 5 seconds.
  for (int tries = 0; tries < 1000 && taken == INVALID_SOCKET; ++tries, Sleep(5)) {
    bridge = SocketAddress();
    taken = accept(static_cast<SOCKET>(listener), &bridge.any, &bridge.size);
  }
  ASSERT_NE(taken, INVALID_SOCKET);

  const SocketHandle stranger = Must(OpenSocket(SocketKind::kStream, IpAddr::LoopbackV4(), {}));
  // The same port can be bound again because the address differs. A check that compared ports
  // alone would let this connection through.
  ASSERT_TRUE(Bind(stranger, {Must(IpAddr::Parse("127.0.0.2")), ToEndpoint(bridge.any).port}));
  while (Connect(stranger, LocalAddress(listener)).would_block) Sleep(1);
  EXPECT_EQ(AcceptWithin(listener, 200), kNoSocket);

  closesocket(taken);
  CloseHandle(client);
  for (const SocketHandle socket : {stranger, listener}) CloseSocket(socket);
}

}  // namespace
}  // namespace kestrune::platform
