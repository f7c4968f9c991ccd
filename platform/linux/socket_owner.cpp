// The kernel tells a socket's inode and user through sock_diag, but the process only through the
// links in /proc/<pid>/fd. Walking those is slow, so the search starts where the last sockets were
// found: a few programs make most connections, and give them the descriptor of one that has
// ended or else a neighbouring one. Descriptors that held the same thing when last read, like a
// program's pipes and listeners, are tried after those that changed lately or were never read.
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

#include <cstdlib>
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
// A socket that comes and goes may be read a few times while it lives.
constexpr int kSettled = 8;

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

struct Reading {
  int fd;
  std::string target;  // empty for a descriptor that is not open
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
      held_.erase(recent_.back().pid);
      recent_.pop_back();
    }
    vacated_[found.pid].erase(found.fd);
    held_.try_emplace(found.pid);
    if (!query.udp) by_port_[query.local.port] = found;
  }

  void NoteEnded(uint16_t port) {
    const std::lock_guard lock(mutex_);
    const auto ended = by_port_.extract(port);
    if (!ended) return;
    const auto process = vacated_.find(ended.mapped().pid);
    if (process != vacated_.end()) process->second.insert(ended.mapped().fd);
  }

  // Those that changed or are unknown first, and within each kind the nearest to `near` first.
  void Order(int pid, int near, std::vector<int>& fds) {
    const std::lock_guard lock(mutex_);
    const auto process = held_.find(pid);
    const auto unchanged = [&](int fd) {
      if (process == held_.end()) return false;
      const auto held = process->second.find(fd);
      return held != process->second.end() && held->second.same_reads >= kSettled;
    };
    std::ranges::stable_sort(fds, {},
                             [&](int fd) { return std::pair(unchanged(fd), std::abs(fd - near)); });
  }

  // Only what a recent process holds is kept.
  void NoteRead(int pid, const std::vector<Reading>& readings) {
    const std::lock_guard lock(mutex_);
    const auto process = held_.find(pid);
    if (process == held_.end()) return;
    for (const Reading& reading : readings) {
      if (reading.target.empty()) {
        process->second.erase(reading.fd);
        continue;
      }
      // A clash of hashes only changes the order.
      const size_t target = std::hash<std::string>()(reading.target);
      Held& held = process->second[reading.fd];
      held.same_reads = held.target == target ? std::min(held.same_reads + 1, kSettled) : 1;
      held.target = target;
    }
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
  struct Held {
    size_t target = 0;   // hashed
    int same_reads = 0;  // in a row
  };
  std::map<int, std::unordered_map<int, Held>> held_;  // for each recent process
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

// Tries the descriptors in that order, and notes what they hold.
std::optional<Descriptor> SearchAmong(int pid, const std::vector<int>& fds,
                                      std::string_view socket) {
  std::vector<Reading> readings;
  std::optional<Descriptor> found;
  for (const int fd : fds) {
    readings.push_back({fd, TargetOf({pid, fd})});
    if (readings.back().target == socket) {
      found = {pid, fd};
      break;
    }
  }
  Sightings::Shared().NoteRead(pid, readings);
  return found;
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
    // Less far for those that were seen longer ago.
    const int reach = std::max(kNearbyDescriptors >> 2 * rank, 1);
    std::vector<int> fds;
    for (int fd = std::max(recent[rank].fd - reach, 0); fd <= recent[rank].fd + reach; ++fd) {
      fds.push_back(fd);
    }
    Sightings::Shared().Order(recent[rank].pid, recent[rank].fd, fds);
    if (const auto found = SearchAmong(recent[rank].pid, fds, socket)) return found;
  }
  return std::nullopt;
}

// Near the descriptor last found there first, if any.
std::optional<Descriptor> SearchProcess(int pid, std::string_view socket,
                                        std::optional<int> near = std::nullopt) {
  std::vector<int> fds = NumbersIn(fmt::format("/proc/{}/fd", pid));
  if (near) Sightings::Shared().Order(pid, *near, fds);
  return SearchAmong(pid, fds, socket);
}

std::optional<Descriptor> SearchEverywhere(const std::vector<Descriptor>& recent,
                                           std::string_view socket, uid_t uid) {
  // Our own process holds the most sockets and is the least likely, so it comes last.
  std::vector<int> searched = {getpid()};
  std::optional<int> own_near;
  for (const Descriptor known : recent) {
    if (known.pid == searched.front()) {
      own_near = known.fd;
      continue;
    }
    if (const auto found = SearchProcess(known.pid, socket, known.fd)) return found;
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
  return uid == geteuid() ? SearchProcess(searched.front(), socket, own_near) : std::nullopt;
}

}  // namespace

Result<SocketOwner> FindSocketOwner(const SocketQuery& query, SearchEffort effort) {
  const bool quick = effort == SearchEffort::kQuick;
  if (quick && !query.udp && !IsExact(query)) return SocketOwner();

  const inet_diag_msg socket = TRY(FindSocket(query));
  const std::string link = fmt::format("socket:[{}]", socket.idiag_inode);
  const std::vector<Descriptor> recent = Sightings::Shared().Recent();
  auto found = Sightings::Shared().TakePassedOver(link);
  if (quick) {
    if (!found) found = SearchNearby(recent, link);
  } else {
    // A hint may have come in since the quick search. Its neighbours come first in the walk.
    for (size_t rank = 0; rank < recent.size() && !found; ++rank) {
      found = SearchVacated(recent[rank].pid, link);
    }
    if (!found) found = SearchEverywhere(recent, link, socket.idiag_uid);
  }
  if (!found) return SocketOwner{socket.idiag_uid};
  Sightings::Shared().Note(*found, query);
  const std::string path = ReadLink(fmt::format("/proc/{}/exe", found->pid));
  // A program that was updated while it runs is still that program.
  return SocketOwner{socket.idiag_uid, std::string(TrimSuffix(path, " (deleted)"))};
}

void NoteSocketEnded(uint16_t local_port) { Sightings::Shared().NoteEnded(local_port); }

}  // namespace kestrune::platform
