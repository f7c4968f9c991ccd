// The kernel tells a socket's inode and user through sock_diag, but the process only through the
// links in /proc/<pid>/fd. Walking those is slow, so the search starts where the last sockets were
// found: a few programs make most connections, and give them the descriptor of one that has
// ended or else a neighbouring one.
#include "platform/socket_owner.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/scope_exit.h"
#include "base/text.h"

namespace kestrune::platform {
namespace {

constexpr size_t kRecentProcesses = 8;
constexpr size_t kMaxPassedOver = 256;
constexpr int kNearbyDescriptors = 16;

Failure LastError() { return Fail(Error::FromSystem({errno, std::generic_category()})); }

bool Fits(const inet_diag_msg& socket, const SocketQuery& query) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(socket.id.idiag_src);
  const IpAddr bound =
      IpAddr::FromBytes({bytes, socket.idiag_family == AF_INET ? 4u : 16u}).Unmap();
  if (ntohs(socket.id.idiag_sport) != query.local.port || socket.idiag_inode == 0) return false;
  const bool same_address = bound == query.local.addr.WithZone({});
  if (query.udp) return same_address || bound.IsUnspecified();
  return same_address && socket.idiag_state == TCP_ESTABLISHED;
}

// A link-local socket can only be looked up together with its interface, which a walk does not
// need.
bool IsExact(const SocketQuery& query) {
  return !query.udp && query.peer.addr.BitLen() == query.local.addr.BitLen() &&
         !query.local.addr.IsLinkLocalUnicast();
}

// With both ends known the kernel looks the socket up; otherwise it walks its table.
Result<inet_diag_msg> AskKernel(const SocketQuery& query, uint8_t family, bool exact) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | (exact ? 0 : NLM_F_DUMP);
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = query.udp ? IPPROTO_UDP : IPPROTO_TCP;
  request.body.idiag_states = query.udp ? ~0u : 1u << TCP_ESTABLISHED;
  inet_diag_sockid& id = request.body.id;
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  id.idiag_sport = htons(query.local.port);
  if (exact) {
    id.idiag_dport = htons(query.peer.port);
    std::memcpy(id.idiag_src, query.local.addr.bytes().data(), query.local.addr.bytes().size());
    std::memcpy(id.idiag_dst, query.peer.addr.bytes().data(), query.peer.addr.bytes().size());
  }

  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (fd < 0) return LastError();
  const ScopeExit close_socket([fd] { close(fd); });
  if (send(fd, &request, sizeof(request), 0) < 0) return LastError();

  // The kernel answers within the calls, so there is never anything to wait for.
  Bytes buffer(8192);
  for (ssize_t size; (size = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
    auto left = static_cast<unsigned>(size);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return Fail(kErrProcessNotFound);
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (Fits(*found, query)) return *found;
    }
  }
  return Fail(kErrProcessNotFound);
}

Result<inet_diag_msg> FindSocket(const SocketQuery& query) {
  const bool ipv4 = query.local.addr.Is4();
  const bool exact = IsExact(query);
  auto found = AskKernel(query, ipv4 ? AF_INET : AF_INET6, exact);
  // A walk of the IPv4 sockets misses those that serve both families.
  return !found && ipv4 && !exact ? AskKernel(query, AF_INET6, false) : found;
}

struct Descriptor {
  int pid;
  int fd;
};

// Where sockets have been found. Any thread may call it.
class Sightings {
 public:
  static Sightings& Shared() {
    static auto* const sightings = new Sightings();
    return *sightings;
  }

  // The last one of each recent process, the latest first.
  std::vector<Descriptor> Recent() {
    const std::lock_guard lock(mutex_);
    return recent_;
  }

  void Note(Descriptor found, const SocketQuery& query) {
    const std::lock_guard lock(mutex_);
    std::erase_if(recent_, [&](Descriptor known) { return known.pid == found.pid; });
    recent_.insert(recent_.begin(), found);
    if (recent_.size() > kRecentProcesses) {
      vacated_.erase(recent_.back().pid);
      recent_.pop_back();
    }
    vacated_[found.pid].erase(found.fd);
    if (!query.udp) by_port_[query.local.port] = found;
  }

  void NoteEnded(uint16_t port) {
    const std::lock_guard lock(mutex_);
    const auto ended = by_port_.extract(port);
    if (!ended) return;
    const auto process = vacated_.find(ended.mapped().pid);
    if (process != vacated_.end()) process->second.insert(ended.mapped().fd);
  }

  std::optional<int> LowestVacated(int pid) {
    const std::lock_guard lock(mutex_);
    const auto process = vacated_.find(pid);
    if (process == vacated_.end() || process->second.empty()) return std::nullopt;
    return *process->second.begin();
  }

  std::optional<Descriptor> TakePassedOver(const std::string& socket) {
    const std::lock_guard lock(mutex_);
    const auto seen = passed_over_.extract(socket);
    return seen ? std::optional(seen.mapped()) : std::nullopt;
  }

  // Connections come in bursts, so the socket that is there may be the next one asked for.
  void NoteOccupied(Descriptor descriptor, const std::string& socket) {
    const std::lock_guard lock(mutex_);
    if (passed_over_.size() >= kMaxPassedOver) passed_over_.clear();
    passed_over_[socket] = descriptor;
    const auto process = vacated_.find(descriptor.pid);
    if (process != vacated_.end()) process->second.erase(descriptor.fd);
  }

 private:
  std::mutex mutex_;
  std::vector<Descriptor> recent_;
  std::map<int, std::set<int>> vacated_;  // for each recent process
  std::unordered_map<uint16_t, Descriptor> by_port_;
  std::unordered_map<std::string, Descriptor> passed_over_;
};

std::string ReadLink(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t size = readlink(path.c_str(), target, sizeof(target));
  return {target, size < 0 ? 0 : static_cast<size_t>(size)};
}

// Empty for a descriptor that is not open.
std::string TargetOf(Descriptor descriptor) {
  return ReadLink(fmt::format("/proc/{}/fd/{}", descriptor.pid, descriptor.fd));
}

bool LinksTo(Descriptor descriptor, std::string_view socket) {
  return TargetOf(descriptor) == socket;
}

// A new descriptor is the lowest that is free, so the first one that still is ends the search.
std::optional<Descriptor> SearchVacated(int pid, std::string_view socket) {
  for (int tries = 0; tries < kNearbyDescriptors; ++tries) {
    const std::optional<int> fd = Sightings::Shared().LowestVacated(pid);
    const std::string target = fd ? TargetOf({pid, *fd}) : "";
    if (target.empty()) break;
    if (target == socket) return {{pid, *fd}};
    Sightings::Shared().NoteOccupied({pid, *fd}, target);
  }
  return std::nullopt;
}

// The highest first: new processes and new descriptors mostly have high numbers.
std::vector<int> NumbersIn(const std::string& folder) {
  std::vector<int> numbers;
  DIR* const listing = opendir(folder.c_str());
  if (listing == nullptr) return numbers;
  while (const dirent* entry = readdir(listing)) {
    if (IsDigit(entry->d_name[0])) numbers.push_back(std::atoi(entry->d_name));
  }
  closedir(listing);
  std::sort(numbers.rbegin(), numbers.rend());
  return numbers;
}

std::optional<Descriptor> SearchNearby(const std::vector<Descriptor>& recent,
                                       std::string_view socket) {
  for (size_t rank = 0; rank < recent.size(); ++rank) {
    if (const auto found = SearchVacated(recent[rank].pid, socket)) return found;
    // 0, +1, -1, +2..., and less far for those that were seen longer ago.
    for (int step = 0; step <= std::max(2 * kNearbyDescriptors >> 2 * rank, 1); ++step) {
      const int fd = recent[rank].fd + (step % 2 ? (step + 1) / 2 : -step / 2);
      if (fd >= 0 && LinksTo({recent[rank].pid, fd}, socket)) return {{recent[rank].pid, fd}};
    }
  }
  return std::nullopt;
}

std::optional<Descriptor> SearchProcess(int pid, std::string_view socket) {
  for (const int fd : NumbersIn(fmt::format("/proc/{}/fd", pid))) {
    if (LinksTo({pid, fd}, socket)) return {{pid, fd}};
  }
  return std::nullopt;
}

std::optional<Descriptor> SearchEverywhere(const std::vector<Descriptor>& recent,
                                           std::string_view socket, uid_t uid) {
  // Our own process holds the most sockets and is the least likely, so it comes last.
  std::vector<int> searched = {getpid()};
  for (const Descriptor known : recent) {
    if (known.pid == searched.front()) continue;
    if (const auto found = SearchProcess(known.pid, socket)) return found;
    searched.push_back(known.pid);
  }
  for (const int pid : NumbersIn("/proc")) {
    struct stat status;
    if (std::count(searched.begin(), searched.end(), pid) > 0 ||
        stat(fmt::format("/proc/{}", pid).c_str(), &status) != 0 || status.st_uid != uid) {
      continue;
    }
    if (const auto found = SearchProcess(pid, socket)) return found;
  }
  return uid == geteuid() ? SearchProcess(searched.front(), socket) : std::nullopt;
}

}  // namespace

Result<SocketOwner> FindSocketOwner(const SocketQuery& query, SearchEffort effort) {
  const bool quick = effort == SearchEffort::kQuick;
  if (quick && !query.udp && !IsExact(query)) return SocketOwner();

  const inet_diag_msg socket = TRY(FindSocket(query));
  const std::string link = fmt::format("socket:[{}]", socket.idiag_inode);
  const std::vector<Descriptor> recent = Sightings::Shared().Recent();
  auto found = Sightings::Shared().TakePassedOver(link);
  // Also before a thorough search: a hint may have come in since the quick one.
  if (!found) found = SearchNearby(recent, link);
  if (!found && !quick) found = SearchEverywhere(recent, link, socket.idiag_uid);
  if (!found) return SocketOwner{socket.idiag_uid};
  Sightings::Shared().Note(*found, query);
  const std::string path = ReadLink(fmt::format("/proc/{}/exe", found->pid));
  // A program that was updated while it runs is still that program.
  return SocketOwner{socket.idiag_uid, std::string(TrimSuffix(path, " (deleted)"))};
}

void NoteSocketEnded(uint16_t local_port) { Sightings::Shared().NoteEnded(local_port); }

}  // namespace kestrune::platform
