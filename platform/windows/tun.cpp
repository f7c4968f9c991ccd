// The TUN adapter on Windows: the Wintun driver's library, loaded from the program's own folder
// only, for the adapter and its packet rings; the IP helper for its addresses, MTU and routes; the
// filtering platform for what a strict route keeps off the other interfaces.
#include "platform/tun.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <iphlpapi.h>
#include <netioapi.h>

#include <mutex>
#include <shared_mutex>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/windows/packet_filter.h"
#include "platform/windows/windows_error.h"
#include "platform/windows/wintun.h"
#include "platform/windows_text/adapter_set_up.h"
#include "platform/wintun_library.h"

namespace kestrune::platform {
namespace {

constexpr DWORD kRingCapacity = 0x800000;  // 8 MiB, a power of two within the driver's bounds
constexpr ULONG kRouteMetric = 0;
// The adapter's tunnel type, under which the driver also names what it creates.
constexpr wchar_t kTunnelType[] = L"Corvane";

Error Failed(std::string_view what, DWORD code) { return WindowsError(code).Wrap(what); }

// The settings of SetInterfaceDnsSettings, which the system has from Windows 10 2004 on and
// MinGW's headers lack.
struct DnsInterfaceSettings {
  ULONG version;
  ULONG64 flags;
  PWSTR domain;
  PWSTR name_server;
  PWSTR search_list;
  ULONG registration_enabled;
  ULONG register_adapter_name;
  ULONG enable_llmnr;
  ULONG query_adapter_name;
  PWSTR profile_name_server;
};
constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingIpv6 = 0x1;
constexpr ULONG64 kDnsSettingNameServer = 0x2;

// Looked up when it is wanted, since a program that imported it would not start on an older
// system; there, the adapter keeps no DNS servers, as before.
Status ApplyNameServers(const NET_LUID& luid, const AdapterNameServers& servers) {
  using Call = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);
  static const Call set = reinterpret_cast<Call>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"iphlpapi.dll"), "SetInterfaceDnsSettings")));
  if (set == nullptr) return {};
  GUID adapter{};
  if (const DWORD code = ConvertInterfaceLuidToGuid(&luid, &adapter); code != NO_ERROR) {
    return Fail(Failed("find the adapter's GUID", code));
  }
  std::wstring text = Wide(servers.servers);
  const DnsInterfaceSettings settings{
      .version = kDnsSettingsVersion1,
      .flags = kDnsSettingNameServer | (servers.ipv6 ? kDnsSettingIpv6 : 0),
      .name_server = text.data()};
  if (const DWORD code = set(adapter, &settings); code != NO_ERROR) {
    return Fail(Failed("set the adapter's DNS servers " + servers.servers, code));
  }
  return {};
}

struct PlayedSystem {
  const Wintun* wintun = nullptr;
  const FilterCalls* filters = nullptr;
  const InterfaceCalls* interfaces = nullptr;
  const RouteNotices* notices = nullptr;
};
PlayedSystem& Played() {
  static PlayedSystem played;
  return played;
}

const FilterCalls& FilterCallsInUse() {
  return Played().filters != nullptr ? *Played().filters : SystemFilterCalls();
}

const InterfaceCalls kSystemInterfaces = {
    InitializeIpInterfaceEntry,  GetIpInterfaceEntry,
    SetIpInterfaceEntry,         InitializeUnicastIpAddressEntry,
    CreateUnicastIpAddressEntry, InitializeIpForwardEntry,
    CreateIpForwardEntry2};
const InterfaceCalls& InterfaceCallsInUse() {
  return Played().interfaces != nullptr ? *Played().interfaces : kSystemInterfaces;
}

// A failure is not kept: the library that was missing, or that would not load, may be put right
// beside the program before the next start of TUN mode.
Result<const Wintun*> LoadWintun() {
  if (Played().wintun != nullptr) return Played().wintun;
  static std::mutex mutex;
  static const Wintun* loaded = nullptr;
  const std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  // As the system gives it: a path made from its UTF-8 text would read that text in the locale's
  // code, and lose a folder named in letters beyond ASCII.
  const std::filesystem::path program = TRY(ExecutablePath());
  const std::filesystem::path path = TRY(WintunLibraryPath(program.parent_path()));
  // Only this file: its dependencies come from the system folder, not from the search path.
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return Fail(Failed("load wintun.dll", GetLastError()));
  static Wintun functions;
  bool all = true;
  const auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        reinterpret_cast<void*>(GetProcAddress(library, name)));
    all = all && slot != nullptr;
  };
  find(functions.CreateAdapter, "WintunCreateAdapter");
  find(functions.OpenAdapter, "WintunOpenAdapter");
  find(functions.CloseAdapter, "WintunCloseAdapter");
  find(functions.GetAdapterLUID, "WintunGetAdapterLUID");
  find(functions.StartSession, "WintunStartSession");
  find(functions.EndSession, "WintunEndSession");
  find(functions.GetReadWaitEvent, "WintunGetReadWaitEvent");
  find(functions.ReceivePacket, "WintunReceivePacket");
  find(functions.ReleaseReceivePacket, "WintunReleaseReceivePacket");
  find(functions.AllocateSendPacket, "WintunAllocateSendPacket");
  find(functions.SendPacket, "WintunSendPacket");
  if (!all) {
    FreeLibrary(library);
    return Fail("wintun.dll lacks a function it should have");
  }
  loaded = &functions;
  return loaded;
}

SOCKADDR_INET ToInet(const IpAddr& address) {
  SOCKADDR_INET inet{};
  if (address.Is4()) {
    inet.Ipv4.sin_family = AF_INET;
    std::memcpy(&inet.Ipv4.sin_addr, address.bytes().data(), 4);
  } else {
    inet.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&inet.Ipv6.sin6_addr, address.bytes().data(), 16);
  }
  return inet;
}

class WintunDevice final : public TunDevice, private AdapterCalls {
 public:
  WintunDevice(const Wintun& wintun, WintunAdapter adapter, std::string name, uint32_t mtu)
      : wintun_(wintun), adapter_(adapter), name_(std::move(name)), mtu_(mtu) {
    wintun_.GetAdapterLUID(adapter_, &luid_);
    NET_IFINDEX index = 0;
    ConvertInterfaceLuidToIndex(&luid_, &index);
    index_ = int(index);
  }
  ~WintunDevice() override {
    (void)Close();
    CloseHandle(closing_);
  }

  Status Start() {
    session_ = wintun_.StartSession(adapter_, kRingCapacity);
    if (session_ == nullptr) return Fail(Failed("start session", GetLastError()));
    return {};
  }

  Status Configure(const TunOptions& options) {
    const InterfaceCalls& interfaces = InterfaceCallsInUse();
    TunOptions taken = options;
    for (const bool ipv6 : {false, true}) {
      MIB_IPINTERFACE_ROW row{};
      interfaces.Initialize(&row);
      row.Family = ipv6 ? AF_INET6 : AF_INET;
      row.InterfaceLuid = luid_;
      if (const DWORD code = interfaces.Get(&row); code != NO_ERROR) {
        // A system whose IPv6 is switched off gives the adapter no IPv6 interface, which takes no
        // IPv6 address: the adapter is then one without IPv6 addresses, routed and kept strict as
        // such, and has no IPv6 DNS server to give the system.
        if (ipv6 && code == ERROR_NOT_FOUND && !taken.inet6_address.empty()) {
          taken.inet6_address.clear();
          std::erase_if(taken.dns_servers, [](const IpAddr& server) { return server.Is6(); });
          ipv6_refused_ = true;
        }
        continue;
      }
      row.NlMtu = options.mtu;
      row.SitePrefixLength = 0;
      interfaces.Set(&row);
    }
    return SetUpAdapter(taken, *this);
  }

  Status AddAddress(const IpPrefix& prefix) override {
    MIB_UNICASTIPADDRESS_ROW row;
    InterfaceCallsInUse().InitializeAddress(&row);
    row.InterfaceLuid = luid_;
    row.Address = ToInet(prefix.addr());
    row.OnLinkPrefixLength = UINT8(prefix.bits());
    row.DadState = IpDadStatePreferred;
    if (const DWORD code = InterfaceCallsInUse().AddAddress(&row); code != NO_ERROR) {
      return Fail(Failed("add address " + prefix.ToString(), code));
    }
    return {};
  }

  Status AddRoute(const IpPrefix& route) override {
    MIB_IPFORWARD_ROW2 row;
    InterfaceCallsInUse().InitializeRoute(&row);
    row.InterfaceLuid = luid_;
    row.DestinationPrefix.Prefix = ToInet(route.addr());
    row.DestinationPrefix.PrefixLength = UINT8(route.bits());
    row.NextHop = ToInet(route.addr().Is6() ? IpAddr::AnyV6() : IpAddr::AnyV4());
    row.Metric = kRouteMetric;
    row.Protocol = RouteProtocolNetMgmt;
    if (const DWORD code = InterfaceCallsInUse().AddRoute(&row);
        code != NO_ERROR && code != ERROR_OBJECT_ALREADY_EXISTS) {
      return Fail(Failed("add route " + route.ToString(), code));
    }
    return {};
  }

  Status AddFilters(bool adapter_has_ipv6) override {
    filters_ = TRY(FilterSession::Open(FilterCallsInUse(), Narrow(kTunnelType),
                                       StrictRouteFilters(luid_.Value, adapter_has_ipv6),
                                       TRY(ExecutablePath()).string()));
    return {};
  }

  Status SetNameServers(const AdapterNameServers& servers) override {
    TRY(ApplyNameServers(luid_, servers));
    name_servers_set_.push_back(servers.ipv6);
    return {};
  }

  const std::string& name() const override { return name_; }
  uint32_t mtu() const override { return mtu_; }
  int index() const override { return index_; }
  size_t packet_offset() const override { return 0; }
  bool ipv6_refused() const override { return ipv6_refused_; }
  SocketHandle handle() const override { return kNoSocket; }
  SocketHandle ReleaseHandle() override { return kNoSocket; }

  // The only call that holds the session across a wait, which Close ends at once.
  Status WaitReadable(std::chrono::milliseconds limit) override {
    const std::shared_lock turn(session_turn_);
    if (session_ == nullptr) return Fail(kErrClosed);
    const HANDLE events[] = {wintun_.GetReadWaitEvent(session_), closing_};
    WaitForMultipleObjects(2, events, FALSE, DWORD(limit.count()));
    return {};
  }

  SocketResult Read(MutableBytes packet) override {
    const std::shared_lock turn(session_turn_);
    if (session_ == nullptr) return {.error = WindowsErrorCode(ERROR_HANDLE_EOF)};
    DWORD size = 0;
    BYTE* received = wintun_.ReceivePacket(session_, &size);
    if (received == nullptr) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_ITEMS) return {.would_block = true};
      return {.error = WindowsErrorCode(code)};
    }
    const size_t count = std::min<size_t>(size, packet.size());
    std::memcpy(packet.data(), received, count);
    wintun_.ReleaseReceivePacket(session_, received);
    return {.count = count};
  }

  SocketResult Write(ByteView packet) override {
    const std::shared_lock turn(session_turn_);
    if (session_ == nullptr) return {.error = WindowsErrorCode(ERROR_HANDLE_EOF)};
    BYTE* slot = wintun_.AllocateSendPacket(session_, DWORD(packet.size()));
    if (slot == nullptr) {
      const DWORD code = GetLastError();
      // A full ring drops the packet, as a link would.
      if (code == ERROR_BUFFER_OVERFLOW) return {.count = packet.size()};
      return {.error = WindowsErrorCode(code)};
    }
    std::memcpy(slot, packet.data(), packet.size());
    wintun_.SendPacket(session_, slot);
    return {.count = packet.size()};
  }

  std::shared_ptr<void> HoldFilters() override { return std::move(filters_); }

  // The routes and addresses go with the adapter, the filters with their session; the DNS servers
  // would stay in the adapter's settings.
  Status Close() override {
    for (const bool ipv6 : name_servers_set_) (void)ApplyNameServers(luid_, {ipv6, ""});
    name_servers_set_.clear();
    filters_.reset();
    SetEvent(closing_);
    {
      const std::unique_lock turn(session_turn_);
      if (session_ != nullptr) wintun_.EndSession(std::exchange(session_, nullptr));
    }
    if (adapter_ != nullptr) wintun_.CloseAdapter(std::exchange(adapter_, nullptr));
    return {};
  }

 private:
  const Wintun& wintun_;
  WintunAdapter adapter_;
  WintunSession session_ = nullptr;
  // Reads and writes may come from several threads at once, as the driver allows, and Close from
  // yet another: it ends the session, whose rings and wait event go with it, only once the calls
  // under way are done, and the calls that come after it fail as they do when the adapter goes.
  std::shared_mutex session_turn_;
  // Set as Close begins, for a reader that waits.
  const HANDLE closing_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::unique_ptr<FilterSession> filters_;
  std::vector<bool> name_servers_set_;  // a family's, by whether it is IPv6
  NET_LUID luid_{};
  int index_ = 0;
  bool ipv6_refused_ = false;
  const std::string name_;
  const uint32_t mtu_;
};

}  // namespace

void PlayTunSystem(const Wintun* wintun, const FilterCalls* filters,
                   const InterfaceCalls* interfaces) {
  Played().wintun = wintun;
  Played().filters = filters;
  Played().interfaces = interfaces;
}

void PlayRouteNotices(const RouteNotices* notices) { Played().notices = notices; }

Result<std::unique_ptr<TunDevice>> OpenTun(const TunOptions& options) {
  if (options.file_descriptor != 0) {
    return Fail(Error::FromSystem(std::make_error_code(std::errc::invalid_argument)));
  }
  const Wintun& wintun = *TRY(LoadWintun());
  WintunAdapter adapter = wintun.CreateAdapter(Wide(options.name).c_str(), kTunnelType, nullptr);
  if (adapter == nullptr) return Fail(Failed("create adapter " + options.name, GetLastError()));
  auto device = std::make_unique<WintunDevice>(wintun, adapter, options.name, options.mtu);
  TRY(device->Start());
  TRY(device->Configure(options));
  return std::unique_ptr<TunDevice>(std::move(device));
}

bool ChecksumUnfinished(ByteView) { return false; }
std::optional<ChecksumPlace> UnfinishedChecksum(ByteView) { return std::nullopt; }
void MarkSegmented(MutableBytes, bool, size_t, size_t) {}
SocketResult ReadDevicePacket(SocketHandle, MutableBytes) {
  return {.error = std::make_error_code(std::errc::not_supported)};
}
SocketResult WriteDevicePacket(SocketHandle, ByteView) {
  return {.error = std::make_error_code(std::errc::not_supported)};
}

// An adapter that a killed process left is opened by its name and closed, which removes it with
// its routes.
Status RemoveTunLeftovers() {
  const Result<const Wintun*> wintun = LoadWintun();
  if (!wintun) return {};
  if (WintunAdapter left = (*wintun)->OpenAdapter(Wide(kTunAdapterName).c_str()))
    (*wintun)->CloseAdapter(left);
  return {};
}

std::string DefaultRouteInterface(const std::string& except, bool ipv6) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (GetIpForwardTable2(ipv6 ? AF_INET6 : AF_INET, &table) != NO_ERROR) return {};
  std::string best;
  ULONG best_metric = ~0u;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    if (ConvertInterfaceLuidToAlias(&row.InterfaceLuid, alias, IF_MAX_STRING_SIZE) != NO_ERROR)
      continue;
    const std::string name = Narrow(alias);
    if (name == except || row.Metric >= best_metric) continue;
    best = name;
    best_metric = row.Metric;
  }
  FreeMibTable(table);
  return best;
}

namespace {

const RouteNotices kSystemNotices = {NotifyRouteChange2, NotifyIpInterfaceChange,
                                     CancelMibChangeNotify2};

// The IP helper calls back on a thread of its own; a datagram to a socket of ours turns that into
// something that the sockets' waiting can see.
class WindowsRouteEvents final : public RouteEvents {
 public:
  WindowsRouteEvents(SOCKET reader, SOCKET writer) : reader_(reader), writer_(writer) {}
  ~WindowsRouteEvents() override {
    if (routes_ != nullptr) notices_.Cancel(routes_);
    if (interfaces_ != nullptr) notices_.Cancel(interfaces_);
    closesocket(writer_);
    if (reader_ != INVALID_SOCKET) closesocket(reader_);
  }

  // These give their error rather than setting the thread's.
  Status Watch() {
    DWORD code = notices_.NotifyRouteChange(AF_UNSPEC, &Changed, this, FALSE, &routes_);
    if (code == NO_ERROR) {
      code = notices_.NotifyInterfaceChange(AF_UNSPEC, &Changed, this, FALSE, &interfaces_);
    }
    if (code != NO_ERROR) return Fail(Failed("watch routes", code));
    return {};
  }

  SocketHandle handle() const override { return SocketHandle(reader_); }
  SocketHandle ReleaseHandle() override {
    return SocketHandle(std::exchange(reader_, INVALID_SOCKET));
  }
  bool Drain() override {
    char buffer[64];
    u_long pending = 0;
    bool any = false;
    while (ioctlsocket(reader_, FIONREAD, &pending) == 0 && pending > 0 &&
           recv(reader_, buffer, sizeof buffer, 0) > 0) {
      any = true;
    }
    return any;
  }

 private:
  template <typename Row>
  static void WINAPI Changed(void* self, Row*, MIB_NOTIFICATION_TYPE) {
    auto* events = static_cast<WindowsRouteEvents*>(self);
    const char mark = 1;
    send(events->writer_, &mark, 1, 0);
  }

  const RouteNotices& notices_ = Played().notices != nullptr ? *Played().notices : kSystemNotices;
  SOCKET reader_;
  SOCKET writer_;
  HANDLE routes_ = nullptr;
  HANDLE interfaces_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<RouteEvents>> WatchRoutes() {
  // The reader is waited for with the other sockets, which takes one that never blocks.
  const Result<SocketHandle> opened = OpenSocket(SocketKind::kDatagram, IpAddr::AnyV4(), {});
  if (!opened) return Fail(opened.error().Wrap("route events socket"));
  SOCKET reader = SOCKET(*opened);
  SOCKET writer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{.sin_family = AF_INET};
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof local;
  if (reader == INVALID_SOCKET || writer == INVALID_SOCKET ||
      bind(reader, reinterpret_cast<sockaddr*>(&local), size) != 0 ||
      getsockname(reader, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      connect(writer, reinterpret_cast<sockaddr*>(&local), size) != 0) {
    const int code = WSAGetLastError();
    if (reader != INVALID_SOCKET) closesocket(reader);
    if (writer != INVALID_SOCKET) closesocket(writer);
    return Fail(Failed("route events socket", DWORD(code)));
  }
  auto events = std::make_unique<WindowsRouteEvents>(reader, writer);
  TRY(events->Watch());
  return std::unique_ptr<RouteEvents>(std::move(events));
}

}  // namespace kestrune::platform
