// The functions of the Wintun driver's library, by which the TUN adapter is made, and the stand-ins
// by which a test plays the driver, the filtering platform and the IP helper's interface settings
// and notices of changes: adapters are then made and set up through the test's functions, their
// packet filters added through its calls, and route changes heard of from it.
#pragma once

#include "platform/windows/system_headers.h"
// After the system headers.
#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/windows/packet_filter.h"

namespace kestrune::platform {

// As the library's documentation names them.
using WintunAdapter = void*;
using WintunSession = void*;
struct Wintun {
  WintunAdapter(WINAPI* CreateAdapter)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* guid);
  WintunAdapter(WINAPI* OpenAdapter)(LPCWSTR name);
  void(WINAPI* CloseAdapter)(WintunAdapter adapter);
  void(WINAPI* GetAdapterLUID)(WintunAdapter adapter, NET_LUID* luid);
  WintunSession(WINAPI* StartSession)(WintunAdapter adapter, DWORD capacity);
  void(WINAPI* EndSession)(WintunSession session);
  HANDLE(WINAPI* GetReadWaitEvent)(WintunSession session);
  BYTE*(WINAPI* ReceivePacket)(WintunSession session, DWORD* size);
  void(WINAPI* ReleaseReceivePacket)(WintunSession session, const BYTE* packet);
  BYTE*(WINAPI* AllocateSendPacket)(WintunSession session, DWORD size);
  void(WINAPI* SendPacket)(WintunSession session, const BYTE* packet);
};

// The IP helper's calls by which the adapter is given its MTU, its addresses and its routes.
struct InterfaceCalls {
  void(WINAPI* Initialize)(MIB_IPINTERFACE_ROW* row);
  DWORD(WINAPI* Get)(MIB_IPINTERFACE_ROW* row);
  DWORD(WINAPI* Set)(MIB_IPINTERFACE_ROW* row);
  void(WINAPI* InitializeAddress)(MIB_UNICASTIPADDRESS_ROW* row);
  DWORD(WINAPI* AddAddress)(const MIB_UNICASTIPADDRESS_ROW* row);
  void(WINAPI* InitializeRoute)(MIB_IPFORWARD_ROW2* row);
  DWORD(WINAPI* AddRoute)(const MIB_IPFORWARD_ROW2* row);
};

// Until all are given back as null. The caller keeps them alive meanwhile.
void PlayTunSystem(const Wintun* wintun, const FilterCalls* filters,
                   const InterfaceCalls* interfaces);

// The IP helper's notices of route and interface changes, by which WatchRoutes hears of them.
struct RouteNotices {
  DWORD(WINAPI* NotifyRouteChange)
  (ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, void* context, BOOLEAN initial,
   HANDLE* handle);
  DWORD(WINAPI* NotifyInterfaceChange)
  (ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, void* context, BOOLEAN initial,
   HANDLE* handle);
  DWORD(WINAPI* Cancel)(HANDLE handle);
};

// Until given back as null, as PlayTunSystem.
void PlayRouteNotices(const RouteNotices* notices);

}  // namespace kestrune::platform
