#include <gmock/gmock.h>

#include "platform/tun.h"
#include "platform/windows/wintun.h"
#include "tests/support/result_matchers.h"

namespace kestrune::platform {
namespace {

using test::Must;

// A driver and a filtering platform of the test's own, which write down what they are asked in
// order.
struct Played {
  std::vector<std::string> calls;
  int adapters = 0;
  intptr_t engines = 0;
  FWP_BYTE_BLOB app_id{};
  HANDLE never_set = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  static Played* current;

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

  static constexpr Wintun kWintun = {CreateAdapter,      OpenAdapter,   CloseAdapter,
                                     GetAdapterLUID,     StartSession,  EndSession,
                                     GetReadWaitEvent,   ReceivePacket, ReleaseReceivePacket,
                                     AllocateSendPacket, SendPacket};
  static constexpr FilterCalls kFilters = {EngineOpen, EngineClose,          SubLayerAdd,
                                           FilterAdd,  GetAppIdFromFileName, FreeMemory};

  Played() {
    current = this;
    PlayTunSystem(&kWintun, &kFilters);
  }
  ~Played() {
    PlayTunSystem(nullptr, nullptr);
    CloseHandle(never_set);
    current = nullptr;
  }
};
Played* Played::current = nullptr;

// The filters of an adapter that a reload replaces stay past its close until the adapter opened in
// its place has its own, so that what they keep off the other interfaces never passes in between;
// a close that nothing holds them past takes them at once.
TEST(WintunDevice, HoldsTheStrictRoutesFiltersPastItsCloseForTheNextAdapter) {
  Played played;
  const TunOptions options{.name = "Kestrune", .auto_route = true, .strict_route = true};
  std::unique_ptr<TunDevice> replaced = Must(OpenTun(options));
  std::shared_ptr<void> held = replaced->HoldFilters();
  EXPECT_OK(replaced->Close());
  std::unique_ptr<TunDevice> next = Must(OpenTun(options));
  held.reset();
  EXPECT_OK(next->Close());
  EXPECT_THAT(played.calls, testing::ElementsAreArray({
                                "adapter 1 created",
                                "filters 1 opened",
                                "filters 1 added",
                                "adapter 1 closed",
                                "adapter 2 created",
                                "filters 2 opened",
                                "filters 2 added",
                                "filters 1 closed",
                                "filters 2 closed",
                                "adapter 2 closed",
                            }));
  // Without a strict route there is nothing to hold.
  std::unique_ptr<TunDevice> loose = Must(OpenTun({.name = "Kestrune", .auto_route = true}));
  EXPECT_EQ(loose->HoldFilters(), nullptr);
}

}  // namespace
}  // namespace kestrune::platform
