/*
 * Gives a local socket a path in a new folder of its own, and asks the kernel about the peer of a
 * connected one. The folder and whatever is bound at the path last as long as the PipeAddress
 * object, whose destructor removes both.
 */
#include "platform/pipe_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestrune::platform {
namespace {

Error LastError() { return Error::FromSystem({errno, std::generic_category()}); }

}  // namespace

Result<std::unique_ptr<PipeAddress>> PipeAddress::Make(std::string_view name) {
  Error failure(kErrMessageTooLong);
  for (const char* parent :
       std::initializer_list<const char*>{getenv("XDG_RUNTIME_DIR"), getenv("TMPDIR"), "/tmp"}) {
    if (parent == nullptr || parent[0] != '/') continue;
    std::string folder = fmt::format("{}/kestrune-XXXXXX", parent);
    // The sum leaves room for the ending zero byte. sun_path holds 108 bytes, so under /tmp, where
    // the folder takes 20, a name may have up to 86. Checking before mkdtemp means that no folder
    // is left behind when the name does not fit.
    if (folder.size() + 1 + name.size() >= sizeof(sockaddr_un::sun_path)) continue;
    if (mkdtemp(folder.data()) != nullptr) {
      return std::unique_ptr<PipeAddress>(new PipeAddress(fmt::format("{}/{}", folder, name)));
    }
    failure = LastError();
  }
  return Fail("make a folder for the pipe: {}", failure);
}

PipeAddress::~PipeAddress() {
  // The socket file goes first, because rmdir removes only an empty folder.
  unlink(path_.c_str());
  rmdir(path_.substr(0, path_.rfind('/')).c_str());
}

Status PipeAddress::AdmitSystem() const { return {}; }

Result<int64_t> PipePeerProcessId(intptr_t handle) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return Fail(LastError());
  return peer.pid;
}

bool PipeServedByOwnUser(intptr_t handle) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == geteuid();
}

bool PipePeerGone(intptr_t handle) {
  char byte;
  // Zero means that the peer closed and nothing is left to read: waiting data gives 1, an idle
  // connection -1. The peek leaves the byte for the real reader.
  return recv(static_cast<int>(handle), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace kestrune::platform
