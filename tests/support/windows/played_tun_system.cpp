#include "tests/support/windows/played_tun_system.h"

#include <fmt/format.h>

#include <mutex>

#include "base/address.h"
#include "platform/windows/wintun.h"

namespace kestrune::test {

using namespace platform;

struct PlayedTunSystem::State {
  bool ipv6 = true;
  std::mutex mutex;  // over calls, which threads of a test may make at once
  std::vector<std::string> calls;
  std::function<void(const std::string&)> see;
  bool packets = false;
  BYTE room[65536];
  int filters_added = 0;
  int adapters = 0;
  intptr_t engines = 0;
  FWP_BYTE_BLOB app_id{};
  HANDLE never_set = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  static State* current;

  // Filters come in runs: one line for each run.
  void Record(const std::string& call) {
    {
      const std::lock_guard lock(mutex);
      if (!calls.empty() && calls.back() == call) return;
      calls.push_back(call);
    }
    if (see) see(call);
  }

  static WintunAdapter WINAPI CreateAdapter(LPCWSTR, LPCWSTR, const GUID*) {
    const intptr_t adapter = ++current->adapters;
    current->Record(fmt::format("adapter {} created", adapter));
    return reinterpret_cast<WintunAdapter>(adapter);
  }
  static WintunAdapter WINAPI OpenAdapter(LPCWSTR) { return nullptr; }
  static void WINAPI CloseAdapter(WintunAdapter adapter) {
    current->Record(fmt::format("adapter {} closed", reinterpret_cast<intptr_t>(adapter)));
  }
  static void WINAPI GetAdapterLUID(WintunAdapter adapter, NET_LUID* luid) {
    luid->Value = uint64_t(reinterpret_cast<intptr_t>(adapter));
  }
  static WintunSession WINAPI StartSession(WintunAdapter adapter, DWORD) { return adapter; }
  static void WINAPI EndSession(WintunSession) {}
  static HANDLE WINAPI GetReadWaitEvent(WintunSession) { return current->never_set; }
  static BYTE* WINAPI ReceivePacket(WintunSession session, DWORD*) {
    if (current->packets) {
      current->Record(fmt::format("adapter {} reads", reinterpret_cast<intptr_t>(session)));
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  static void WINAPI ReleaseReceivePacket(WintunSession, const BYTE*) {}
  static BYTE* WINAPI AllocateSendPacket(WintunSession session, DWORD size) {
    if (current->packets && size <= sizeof current->room) {
      current->Record(fmt::format("adapter {} writes", reinterpret_cast<intptr_t>(session)));
      return current->room;
    }
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  static void WINAPI SendPacket(WintunSession, const BYTE*) {}

  static DWORD WINAPI EngineOpen(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*,
                                 const FWPM_SESSION0*, HANDLE* engine) {
    const intptr_t opened = ++current->engines;
    current->Record(fmt::format("filters {} opened", opened));
    *engine = reinterpret_cast<HANDLE>(opened);
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI EngineClose(HANDLE engine) {
    current->Record(fmt::format("filters {} closed", reinterpret_cast<intptr_t>(engine)));
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI SubLayerAdd(HANDLE, const FWPM_SUBLAYER0*, PSECURITY_DESCRIPTOR) {
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI FilterAdd(HANDLE engine, const FWPM_FILTER0*, PSECURITY_DESCRIPTOR, UINT64*) {
    ++current->filters_added;
    current->Record(fmt::format("filters {} added", reinterpret_cast<intptr_t>(engine)));
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI GetAppIdFromFileName(const wchar_t*, FWP_BYTE_BLOB** app_id) {
    *app_id = &current->app_id;
    return ERROR_SUCCESS;
  }
  static void WINAPI FreeMemory(void** memory) { *memory = nullptr; }

  static bool Refused(ADDRESS_FAMILY family) { return family == AF_INET6 && !current->ipv6; }
  static void WINAPI InitializeInterface(MIB_IPINTERFACE_ROW*) {}
  static DWORD WINAPI GetInterface(MIB_IPINTERFACE_ROW* row) {
    return Refused(row->Family) ? ERROR_NOT_FOUND : NO_ERROR;
  }
  static DWORD WINAPI SetInterface(MIB_IPINTERFACE_ROW* row) { return GetInterface(row); }
  static void WINAPI InitializeAddress(MIB_UNICASTIPADDRESS_ROW* row) { *row = {}; }
  static DWORD WINAPI AddAddress(const MIB_UNICASTIPADDRESS_ROW* row) {
    const ADDRESS_FAMILY family = row->Address.si_family;
    if (Refused(family)) return ERROR_NOT_FOUND;
    const IpAddr address =
        family == AF_INET6
            ? IpAddr::FromBytes(
                  {reinterpret_cast<const uint8_t*>(&row->Address.Ipv6.sin6_addr), 16})
            : IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&row->Address.Ipv4.sin_addr), 4});
    current->Record(fmt::format("address {} added", IpPrefix(address, row->OnLinkPrefixLength)));
    return NO_ERROR;
  }
  static void WINAPI InitializeRoute(MIB_IPFORWARD_ROW2* row) { *row = {}; }
  static DWORD WINAPI AddRoute(const MIB_IPFORWARD_ROW2* row) {
    return Refused(row->DestinationPrefix.Prefix.si_family) ? ERROR_NOT_FOUND : NO_ERROR;
  }

  static constexpr Wintun kWintun = {CreateAdapter,      OpenAdapter,   CloseAdapter,
                                     GetAdapterLUID,     StartSession,  EndSession,
                                     GetReadWaitEvent,   ReceivePacket, ReleaseReceivePacket,
                                     AllocateSendPacket, SendPacket};
  static constexpr FilterCalls kFilters = {EngineOpen, EngineClose,          SubLayerAdd,
                                           FilterAdd,  GetAppIdFromFileName, FreeMemory};
  static constexpr InterfaceCalls kInterfaces = {
      InitializeInterface, GetInterface,    SetInterface, InitializeAddress,
      AddAddress,          InitializeRoute, AddRoute};

  explicit State(bool ipv6_on) : ipv6(ipv6_on) {
    current = this;
    PlayTunSystem(&kWintun, &kFilters, &kInterfaces);
  }
  ~State() {
    PlayTunSystem(nullptr, nullptr, nullptr);
    CloseHandle(never_set);
    current = nullptr;
  }
};
PlayedTunSystem::State* PlayedTunSystem::State::current = nullptr;

PlayedTunSystem::PlayedTunSystem(Ipv6 ipv6) : state_(std::make_unique<State>(ipv6 == Ipv6::kOn)) {}
PlayedTunSystem::~PlayedTunSystem() = default;
const std::vector<std::string>& PlayedTunSystem::calls() const { return state_->calls; }
int PlayedTunSystem::filters_added() const { return state_->filters_added; }
void PlayedTunSystem::WhenCalled(std::function<void(const std::string&)> see) {
  state_->see = std::move(see);
}
void PlayedTunSystem::WatchPackets() { state_->packets = true; }

}  // namespace kestrune::test
