// The system's filtering platform, which takes the filters of a strict route: they are added in a
// dynamic session, so that all of them go when the session is closed or the process ends, however
// it ends. The calls go through `FilterCalls`, where a test puts a recorder in place of the system,
// which is also the only way to see them under Wine, whose filtering platform opens no engine.
#pragma once

#include "platform/windows/system_headers.h"
// After the system headers.
#include <fwpmu.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/windows_text/strict_route_filters.h"

namespace kestrune::platform {

struct FilterCalls {
  DWORD(WINAPI* EngineOpen)
  (const wchar_t* server, UINT32 authentication, SEC_WINNT_AUTH_IDENTITY_W* identity,
   const FWPM_SESSION0* session, HANDLE* engine);
  DWORD(WINAPI* EngineClose)(HANDLE engine);
  DWORD(WINAPI* SubLayerAdd)
  (HANDLE engine, const FWPM_SUBLAYER0* sublayer, PSECURITY_DESCRIPTOR security);
  DWORD(WINAPI* FilterAdd)
  (HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR security, UINT64* id);
  DWORD(WINAPI* GetAppIdFromFileName)(const wchar_t* file, FWP_BYTE_BLOB** app_id);
  void(WINAPI* FreeMemory)(void** memory);
};

// The functions of fwpuclnt.dll.
const FilterCalls& SystemFilterCalls();

class FilterSession {
 public:
  // Adds a sublayer of that name and the filters in it; where a filter names the own program, it
  // is `program`, a path in UTF-8. Nothing stays when it fails.
  static Result<std::unique_ptr<FilterSession>> Open(const FilterCalls& calls,
                                                     std::string_view sublayer,
                                                     const std::vector<PacketFilter>& filters,
                                                     const std::string& program);
  FilterSession(const FilterCalls& calls, HANDLE engine) : calls_(calls), engine_(engine) {}
  FilterSession(const FilterSession&) = delete;
  FilterSession& operator=(const FilterSession&) = delete;
  // Closing the session removes its sublayer and filters.
  ~FilterSession() { calls_.EngineClose(engine_); }

 private:
  const FilterCalls& calls_;
  const HANDLE engine_;
};

}  // namespace kestrune::platform
