// The kernel tells a socket's inode and user through sock_diag, but the process only through the
// links in /proc/<pid>/fd. Walking those is slow, so the search starts where the last sockets were
// found: a few programs make most connections, and give them the descriptor of one that has
// ended or else a neighbouring one. Descriptors that held the same thing when last read, like a
// program's pipes and listeners, are tried after those that changed lately or were never read.
// The sockets that a search passes over are noted, as the next connections of a busy program are
// often among them; and a recent program's folder is held open, which makes each look shorter.
#include "platform/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <boost/container/flat_set.hpp>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/scope_exit.h"
#include "base/text.h"
#include "platform/own_address.h"

namespace kestrune::platform {
namespace {

constexpr size_t kRecentProcesses = 8;
// Of each recent process, the descriptors of that many sockets found last are remembered.
constexpr size_t kFoundDescriptors = 32;
constexpr size_t kMaxPassedOver = 512;
constexpr int kNearbyDescriptors = 16;
constexpr int kNearbyReach = 64;
constexpr size_t kNearbyReads = 2 * kNearbyDescriptors + 1;
// A socket that comes and goes may be read a few times while it lives.
constexpr int kSettled = 8;

Failure LastError() { return Fail(Error::FromSystem({errno, std::generic_category()})); }

// `own_source` tells, once asked, whether the query's address is one of this machine's.
bool Fits(const inet_diag_msg& socket, const SocketQuery& query, std::optional<bool>& own_source) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(socket.id.idiag_src);
  const IpAddr bound =
      IpAddr::FromBytes({bytes, socket.idiag_family == AF_INET ? 4u : 16u}).Unmap();
  if (ntohs(socket.id.idiag_sport) != query.local.port || socket.idiag_inode == 0) return false;
  const bool same_address = bound == query.local.addr.WithZone({});
  if (!query.udp) return same_address && socket.idiag_state == TCP_ESTABLISHED;
  if (same_address || !bound.IsUnspecified()) return same_address;
  // One bound to any address sends from this machine's addresses only.
  if (!own_source) own_source = IsOwnAddress(query.local.addr);
  return *own_source;
}

// A link-local socket can only be looked up together with its interface, which a walk does not
// need.
bool IsExact(const SocketQuery& query) {
  return !query.udp && query.peer.addr.BitLen() == query.local.addr.BitLen() &&
         !query.local.addr.IsLinkLocalUnicast();
}

int OpenDiagSocket() {
  return socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
}

// The descriptors that outlive a search.
std::atomic<size_t> kept_descriptors = 0;

// For questions with a single answer, each thread keeps one socket to the kernel. A walk's answers
// may be left unread, so it has a socket of its own.
class ThreadDiagSocket {
 public:
  ~ThreadDiagSocket() {
    if (fd_ < 0) return;
    close(fd_);
    --kept_descriptors;
  }
  int fd() {
    if (fd_ < 0 && (fd_ = OpenDiagSocket()) >= 0) ++kept_descriptors;
    return fd_;
  }
  uint32_t NextSequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  uint32_t sequence_ = 0;
};

thread_local ThreadDiagSocket thread_diag_socket;

// With both ends known the kernel looks the socket up; otherwise it walks its table.
Result<inet_diag_msg> AskKernel(const SocketQuery& query, uint8_t family, bool exact,
                                std::optional<bool>& own_source) {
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

  const int fd = exact ? thread_diag_socket.fd() : OpenDiagSocket();
  if (fd < 0) return LastError();
  const ScopeExit close_socket([fd, exact] {
    if (!exact) close(fd);
  });
  // An answer that an earlier question left behind is not this one's.
  const uint32_t sequence = exact ? thread_diag_socket.NextSequence() : 0;
  request.header.nlmsg_seq = sequence;
  if (send(fd, &request, sizeof(request), 0) < 0) return LastError();

  // The kernel answers within the calls, so there is never anything to wait for.
  alignas(nlmsghdr) uint8_t buffer[8192];
  for (ssize_t size; (size = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
    auto left = static_cast<unsigned>(size);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != sequence) continue;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return Fail(kErrProcessNotFound);
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (Fits(*found, query, own_source)) return *found;
    }
  }
  return Fail(kErrProcessNotFound);
}

Result<inet_diag_msg> FindSocket(const SocketQuery& query) {
  const bool ipv4 = query.local.addr.Is4();
  const bool exact = IsExact(query);
  std::optional<bool> own_source;
  auto found = AskKernel(query, ipv4 ? AF_INET : AF_INET6, exact, own_source);
  // A walk of the IPv4 sockets misses those that serve both families.
  return !found && ipv4 && !exact ? AskKernel(query, AF_INET6, false, own_source) : found;
}

std::string ReadLink(int folder, const char* path) {
  char target[PATH_MAX];
  const ssize_t size = readlinkat(folder, path, target, sizeof(target));
  return {target, size < 0 ? 0 : static_cast<size_t>(size)};
}

// The descriptors of one process, /proc/<pid>/fd, held open. It stays that process's: once the
// process has ended, it holds nothing, even when another one is given its number.
class Folder {
 public:
  explicit Folder(int pid)
      : fd_(open(fmt::format("/proc/{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) ++kept_descriptors;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd_ < 0) return;
    close(fd_);
    --kept_descriptors;
  }

  // Empty for a descriptor that is not open.
  std::string TargetOf(int fd) const { return ReadLink(fd_, fmt::format_int(fd).c_str()); }
  std::string Executable() const { return ReadLink(fd_, "../exe"); }

  // The highest first: new processes and new descriptors mostly have high numbers.
  std::vector<int> Numbers() const {
    std::vector<int> numbers;
    const int listed = fd_ < 0 ? -1 : openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const listing = listed < 0 ? nullptr : fdopendir(listed);
    if (listing == nullptr) {
      if (listed >= 0) close(listed);
      return numbers;
    }
    while (const dirent* entry = readdir(listing)) {
      if (IsDigit(entry->d_name[0])) numbers.push_back(std::atoi(entry->d_name));
    }
    closedir(listing);
    std::sort(numbers.rbegin(), numbers.rend());
    return numbers;
  }

 private:
  const int fd_;
};
using FolderPtr = std::shared_ptr<const Folder>;

struct Descriptor {
  int pid;
  int fd;
  FolderPtr folder;

  std::string Target() const { return folder->TargetOf(fd); }
};

constexpr std::string_view kSocketLink = "socket:[";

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

  // The last one of each recent process, the latest first, and where `socket` was passed over, if
  // it was: taken, for it may have moved since.
  std::pair<std::vector<Descriptor>, std::optional<Descriptor>> Look(const std::string& socket) {
    const std::lock_guard lock(mutex_);
    return {recent_, TakePassedOverLocked(socket)};
  }

  void Note(const Descriptor& found, const SocketQuery& query) {
    const std::lock_guard lock(mutex_);
    std::erase_if(recent_, [&](const Descriptor& known) { return known.pid == found.pid; });
    recent_.insert(recent_.begin(), found);
    if (recent_.size() > kRecentProcesses) {
      vacated_.erase(recent_.back().pid);
      held_.erase(recent_.back().pid);
      found_.erase(recent_.back().pid);
      recent_.pop_back();
    }
    vacated_[found.pid].erase(found.fd);
    held_.try_emplace(found.pid);
    std::vector<Found>& founds = found_[found.pid];
    std::erase_if(founds, [&](const Found& known) { return known.fd == found.fd; });
    founds.insert(founds.begin(), {found.fd, ++clock_});
    if (founds.size() > kFoundDescriptors) founds.pop_back();
    if (!query.udp) by_port_[query.local.port] = {found.pid, found.fd, clock_};
  }

  void NoteEnded(uint16_t port) {
    // Given back once the lock is: every connection's end comes here, from every loop.
    decltype(by_port_)::node_type ended;
    const std::lock_guard lock(mutex_);
    ended = by_port_.extract(port);
    if (!ended) return;
    const Sighting& sighting = ended.mapped();
    const auto process = vacated_.find(sighting.pid);
    if (process != vacated_.end()) process->second.insert(sighting.fd);
    const auto founds = found_.find(sighting.pid);
    if (founds == found_.end()) return;
    // Unless that descriptor has been found holding another socket since.
    for (Found& known : founds->second) {
      if (known.fd == sighting.fd && known.found_at == sighting.found_at) known.ended_at = ++clock_;
    }
  }

  // What a quick search reads of a recent process, in order: the descriptors of the sockets whose
  // connections have ended, then those within `reach` of the last one found that changed lately
  // or were never read, then those of the sockets found last.
  std::vector<int> Nearby(const Descriptor& recent, int reach) {
    // The nearest first, and of two as near the lower, made before the lock is taken: all the
    // loops search at once. So is the order of what the lock gives.
    std::vector<int> fds = {recent.fd};
    fds.reserve(2 * reach + 1);
    for (int distance = 1; distance <= reach; ++distance) {
      if (recent.fd >= distance) fds.push_back(recent.fd - distance);
      fds.push_back(recent.fd + distance);
    }
    std::vector<int> ended;
    std::vector<int> found_last;
    {
      const std::lock_guard lock(mutex_);
      std::erase_if(fds, UnchangedLocked(recent.pid));
      ended = TakeEndedLocked(recent.pid);
      const auto process = found_.find(recent.pid);
      if (process != found_.end()) {
        for (const Found& known : process->second) found_last.push_back(known.fd);
      }
    }
    std::erase_if(fds, [&](int fd) { return std::ranges::find(ended, fd) != ended.end(); });
    fds.insert(fds.begin(), ended.begin(), ended.end());
    // A program's sockets may take turns on descriptors far apart, each on its own.
    for (const int fd : found_last) {
      if (std::ranges::find(fds, fd) == fds.end()) fds.push_back(fd);
    }
    // As many as it ever reads on a loop.
    if (fds.size() > kNearbyReads) fds.resize(kNearbyReads);
    return fds;
  }

  // Those that changed or are unknown first, and within each kind the nearest to `near` first.
  void Order(int pid, int near, std::vector<int>& fds) {
    const std::lock_guard lock(mutex_);
    OrderLocked(pid, near, fds);
  }

  // Only what a recent process holds is kept. A descriptor that is not open holds nothing, and one
  // that stays so, as those above all that a program uses do, is tried late as well. Until then it
  // counts as vacated: the program's next socket takes the lowest that is free. The sockets that a
  // search of a recent process passed over, all but `sought`, are noted.
  void NoteRead(int pid, const FolderPtr& folder, const std::vector<Reading>& readings,
                std::string_view sought, bool recent) {
    const std::lock_guard lock(mutex_);
    if (recent) {
      for (const Reading& reading : readings) {
        if (reading.target.starts_with(kSocketLink) && reading.target != sought) {
          NotePassedOverLocked({pid, reading.fd, folder}, reading.target);
        }
      }
    }
    const auto process = held_.find(pid);
    if (process == held_.end()) return;
    Vacated& vacated = vacated_[pid];
    for (const Reading& reading : readings) {
      if (reading.target.empty()) {
        vacated.insert(reading.fd);
      } else {
        vacated.erase(reading.fd);
      }
      // A clash of hashes only changes the order.
      const size_t target = std::hash<std::string>()(reading.target);
      Held& held = process->second[reading.fd];
      held.same_reads = held.target == target ? std::min(held.same_reads + 1, kSettled) : 1;
      held.target = target;
    }
  }

  // Notes the one that a search of vacated descriptors found holding another socket, if any, and
  // gives the lowest vacated one that is left.
  std::optional<int> NextVacated(int pid, const std::optional<Descriptor>& occupied,
                                 const std::string& socket) {
    const std::lock_guard lock(mutex_);
    const auto process = vacated_.find(pid);
    if (occupied) {
      NotePassedOverLocked(*occupied, socket);
      if (process != vacated_.end()) process->second.erase(occupied->fd);
    }
    if (process == vacated_.end() || process->second.empty()) return std::nullopt;
    return *process->second.begin();
  }

  // That of a recent process, or else a new one.
  FolderPtr FolderOf(int pid) {
    {
      const std::lock_guard lock(mutex_);
      for (const Descriptor& known : recent_) {
        if (known.pid == pid) return known.folder;
      }
    }
    return std::make_shared<const Folder>(pid);
  }

 private:
  // Where a busy program's next socket most likely is: one that closes a socket and opens the
  // next gets the same descriptor back. So the descriptors of the sockets whose connections have
  // ended, the latest first. Each is given once: read again, it would mostly be found empty.
  std::vector<int> TakeEndedLocked(int pid) {
    const auto process = found_.find(pid);
    if (process == found_.end()) return {};
    std::vector<Found*> ended;
    for (Found& known : process->second) {
      if (known.ended_at != 0) ended.push_back(&known);
    }
    std::ranges::sort(ended, std::greater(), &Found::ended_at);
    std::vector<int> fds;
    for (Found* known : ended) {
      fds.push_back(known->fd);
      known->ended_at = 0;
    }
    return fds;
  }

  // Whether each descriptor of the process has held the same thing for a while.
  std::function<bool(int)> UnchangedLocked(int pid) const {
    const auto process = held_.find(pid);
    return [held = process == held_.end() ? nullptr : &process->second](int fd) {
      if (held == nullptr) return false;
      const auto known = held->find(fd);
      return known != held->end() && known->second.same_reads >= kSettled;
    };
  }

  void OrderLocked(int pid, int near, std::vector<int>& fds) {
    const auto unchanged = UnchangedLocked(pid);
    // Each key looked up once, not at every comparison.
    std::vector<std::pair<std::pair<bool, int>, int>> keyed;
    keyed.reserve(fds.size());
    for (const int fd : fds) keyed.emplace_back(std::pair(unchanged(fd), std::abs(fd - near)), fd);
    std::ranges::stable_sort(keyed, {}, &std::pair<std::pair<bool, int>, int>::first);
    for (size_t i = 0; i < fds.size(); ++i) fds[i] = keyed[i].second;
  }

  std::optional<Descriptor> TakePassedOverLocked(const std::string& socket) {
    for (auto* generation : {&passed_over_, &passed_over_before_}) {
      const auto seen = generation->extract(socket);
      if (seen) return seen.mapped();
    }
    return std::nullopt;
  }

  // Connections come in bursts, so a socket that is there may be the next one asked for. The
  // older half of those noted makes room for more.
  void NotePassedOverLocked(const Descriptor& descriptor, const std::string& socket) {
    if (passed_over_.size() >= kMaxPassedOver / 2) {
      passed_over_before_ = std::exchange(passed_over_, {});
    }
    passed_over_[socket] = descriptor;
  }

  std::mutex mutex_;
  std::vector<Descriptor> recent_;
  // A few low numbers, which come and go with each connection: kept in order without a node each.
  using Vacated = boost::container::flat_set<int>;
  std::map<int, Vacated> vacated_;  // for each recent process
  struct Sighting {
    int pid;
    int fd;
    uint64_t found_at;
  };
  std::unordered_map<uint16_t, Sighting> by_port_;
  struct Found {
    int fd;
    uint64_t found_at;
    uint64_t ended_at = 0;  // 0 while its connection goes on
  };
  std::map<int, std::vector<Found>> found_;  // for each recent process, the latest first
  uint64_t clock_ = 0;                       // counts what was noted
  std::unordered_map<std::string, Descriptor> passed_over_;
  std::unordered_map<std::string, Descriptor> passed_over_before_;
  struct Held {
    size_t target = 0;   // hashed
    int same_reads = 0;  // in a row
  };
  std::map<int, std::unordered_map<int, Held>> held_;  // for each recent process
};

// Tries the descriptors in that order, and notes what they hold: for a recent process, also the
// sockets.
std::optional<Descriptor> SearchAmong(int pid, const FolderPtr& folder, const std::vector<int>& fds,
                                      std::string_view socket, bool recent) {
  std::vector<Reading> readings;
  std::optional<Descriptor> found;
  for (const int fd : fds) {
    readings.push_back({fd, folder->TargetOf(fd)});
    if (readings.back().target == socket) {
      found = {pid, fd, folder};
      break;
    }
  }
  Sightings::Shared().NoteRead(pid, folder, readings, socket, recent);
  return found;
}

// A new descriptor is the lowest that is free, so the first one that still is ends the search.
std::optional<Descriptor> SearchVacated(const Descriptor& recent, std::string_view socket) {
  std::optional<Descriptor> occupied;
  std::string target;
  for (int tries = 0; tries < kNearbyDescriptors; ++tries) {
    const std::optional<int> fd = Sightings::Shared().NextVacated(recent.pid, occupied, target);
    occupied.reset();
    if (!fd) break;
    const Descriptor vacated{recent.pid, *fd, recent.folder};
    target = vacated.Target();
    if (target.empty()) break;
    if (target == socket) return vacated;
    occupied = vacated;
  }
  // What the last try found is noted all the same.
  if (occupied) (void)Sightings::Shared().NextVacated(recent.pid, occupied, target);
  return std::nullopt;
}

// The highest first: new processes mostly have high numbers.
std::vector<int> ProcessNumbers() {
  std::vector<int> numbers;
  DIR* const listing = opendir("/proc");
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
    if (const auto found = SearchVacated(recent[rank], socket)) return found;
    // Less far for those that were seen longer ago. A program's sockets come and go among its
    // other descriptors, which a thorough search still reads.
    const int reach = std::max(kNearbyReach >> 2 * rank, 1);
    const std::vector<int> fds = Sightings::Shared().Nearby(recent[rank], reach);
    if (const auto found = SearchAmong(recent[rank].pid, recent[rank].folder, fds, socket, true)) {
      return found;
    }
  }
  return std::nullopt;
}

// Near the descriptor last found there first, if that process is a recent one.
std::optional<Descriptor> SearchProcess(int pid, std::string_view socket,
                                        std::optional<int> near = std::nullopt) {
  FolderPtr folder = Sightings::Shared().FolderOf(pid);
  std::vector<int> fds = folder->Numbers();
  // A recent process that has ended may have left its number to another.
  if (fds.empty() && near) {
    folder = std::make_shared<const Folder>(pid);
    fds = folder->Numbers();
  }
  if (near) Sightings::Shared().Order(pid, *near, fds);
  return SearchAmong(pid, folder, fds, socket, near.has_value());
}

std::optional<Descriptor> SearchEverywhere(const std::vector<Descriptor>& recent,
                                           std::string_view socket, uid_t uid) {
  // Our own process holds the most sockets and is the least likely, so it comes last.
  std::vector<int> searched = {getpid()};
  std::optional<int> own_near;
  for (const Descriptor& known : recent) {
    if (known.pid == searched.front()) {
      own_near = known.fd;
      continue;
    }
    if (const auto found = SearchProcess(known.pid, socket, known.fd)) return found;
    searched.push_back(known.pid);
  }
  for (const int pid : ProcessNumbers()) {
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
  // A socket seen before may have moved since: it is read again.
  auto [recent, found] = Sightings::Shared().Look(link);
  if (found && found->Target() != link) found.reset();
  if (quick) {
    if (!found) found = SearchNearby(recent, link);
  } else {
    // A hint may have come in since the quick search. Its neighbours come first in the walk.
    for (size_t rank = 0; rank < recent.size() && !found; ++rank) {
      found = SearchVacated(recent[rank], link);
    }
    if (!found) found = SearchEverywhere(recent, link, socket.idiag_uid);
  }
  if (!found) return SocketOwner{socket.idiag_uid};
  Sightings::Shared().Note(*found, query);
  const std::string path = found->folder->Executable();
  // A program that was updated while it runs is still that program.
  return SocketOwner{socket.idiag_uid, std::string(TrimSuffix(path, " (deleted)")), found->pid};
}

void NoteSocketEnded(uint16_t local_port) { Sightings::Shared().NoteEnded(local_port); }

size_t SocketOwnerDescriptors() { return kept_descriptors; }

}  // namespace kestrune::platform
