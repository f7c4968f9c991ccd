#include "tests/support/windows/played_tun_system.h"

#include <fmt/format.h>

#include "platform/windows/wintun.h"

namespace kestrune::test {

using namespace platform;

struct PlayedTunSystem::State {
  std::vector<std::string> calls;
  int adapters = 0;
  intptr_t engines = 0;
  FWP_BYTE_BLOB app_id{};
  HANDLE never_set = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  static State* current;

  // Filters come in runs: one line for each run.
  void Record(std::string call) {
    if (calls.empty() || calls.back() != call) calls.push_back(std::move(call));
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
  static BYTE* WINAPI ReceivePacket(WintunSession, DWORD*) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  static void WINAPI ReleaseReceivePacket(WintunSession, const BYTE*) {}
  static BYTE* WINAPI AllocateSendPacket(WintunSession, DWORD) {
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
    current->Record(fmt::format("filters {} added", reinterpret_cast<intptr_t>(engine)));
    return ERROR_SUCCESS;
  }
  static DWORD WINAPI GetAppIdFromFileName(const wchar_t*, FWP_BYTE_BLOB** app_id) {
    *app_id = &current->app_id;
    return ERROR_SUCCESS;
  }
  static void WINAPI FreeMemory(void** memory) { *memory = nullptr; }

  // A played adapter is no interface of the system's.
  static void WINAPI InitializeInterface(MIB_IPINTERFACE_ROW*) {}
  static DWORD WINAPI GetInterface(MIB_IPINTERFACE_ROW*) { return ERROR_NOT_FOUND; }
  static DWORD WINAPI SetInterface(MIB_IPINTERFACE_ROW*) { return ERROR_NOT_FOUND; }

  static constexpr Wintun kWintun = {CreateAdapter,      OpenAdapter,   CloseAdapter,
                                     GetAdapterLUID,     StartSession,  EndSession,
                                     GetReadWaitEvent,   ReceivePacket, ReleaseReceivePacket,
                                     AllocateSendPacket, SendPacket};
  static constexpr FilterCalls kFilters = {EngineOpen, EngineClose,          SubLayerAdd,
                                           FilterAdd,  GetAppIdFromFileName, FreeMemory};
  static constexpr InterfaceCalls kInterfaces = {InitializeInterface, GetInterface, SetInterface};

  State() {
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

PlayedTunSystem::PlayedTunSystem() : state_(std::make_unique<State>()) {}
PlayedTunSystem::~PlayedTunSystem() = default;
const std::vector<std::string>& PlayedTunSystem::calls() const { return state_->calls; }

}  // namespace kestrune::test
