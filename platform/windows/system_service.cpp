#include "platform/system_service.h"

#include "platform/windows/windows_error.h"
#include "platform/windows_text/registry_values.h"

namespace kestrune::platform {
namespace {

constexpr DWORD kStopWaitMilliseconds = 20'000;

struct Service {
  std::wstring name;
  std::function<int(const std::atomic<bool>&)> serve;
  std::atomic<bool> stop = false;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING};
  int exit_status = 0;

  void Report(DWORD state, DWORD exit_code = NO_ERROR) {
    status.dwCurrentState = state;
    status.dwWin32ExitCode = exit_code;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWaitHint = state == SERVICE_STOP_PENDING ? kStopWaitMilliseconds : 0;
    ++status.dwCheckPoint;
    SetServiceStatus(status_handle, &status);
  }
};

Service* running_service = nullptr;

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void* context) {
  auto* service = static_cast<Service*>(context);
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    service->stop = true;
    service->Report(SERVICE_STOP_PENDING);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  Service& service = *running_service;
  service.status_handle = RegisterServiceCtrlHandlerExW(service.name.c_str(), &OnControl, &service);
  if (service.status_handle == nullptr) return;
  service.Report(SERVICE_RUNNING);
  service.exit_status = service.serve(service.stop);
  service.Report(SERVICE_STOPPED,
                 service.exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  if (running_service == nullptr) return FALSE;
  running_service->stop = true;
  return TRUE;
}

Failure ServiceFailure(std::string_view step, const std::string& name) {
  return Fail("{} the service {}: {}", step, name, LastWindowsError());
}

// Until it has stopped, or the wait is over.
void WaitStopped(SC_HANDLE service) {
  SERVICE_STATUS status{};
  for (DWORD waited = 0; waited < kStopWaitMilliseconds; waited += 100) {
    if (!QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED) return;
    Sleep(100);
  }
}

}  // namespace

Status InstallSystemService(const ServiceDefinition& definition) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) return ServiceFailure("install", definition.name);
  const std::wstring name = Wide(definition.name);
  const std::wstring command = Wide(StartCommand(definition.program) + " run");
  SC_HANDLE service =
      CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  const bool existed = service == nullptr && GetLastError() == ERROR_SERVICE_EXISTS;
  if (existed) {
    service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service != nullptr &&
        !ChangeServiceConfigW(service, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr)) {
      CloseServiceHandle(service);
      service = nullptr;
    }
  }
  if (service == nullptr) {
    const Failure failure = ServiceFailure("install", definition.name);
    CloseServiceHandle(manager);
    return failure;
  }
  std::wstring description = Wide(definition.description);
  SERVICE_DESCRIPTIONW text{description.data()};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text);
  // One that runs already, from another folder or an older build, gives way to the program that
  // the service now names.
  SERVICE_STATUS status{};
  const bool stopping = existed && ControlService(service, SERVICE_CONTROL_STOP, &status);
  if (stopping) WaitStopped(service);
  const bool started = StartServiceW(service, 0, nullptr) ||
                       (!stopping && GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
  const Status outcome = started ? Status() : ServiceFailure("start", definition.name);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return outcome;
}

Status RemoveSystemService(const std::string& name) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return ServiceFailure("remove", name);
  const SC_HANDLE service =
      OpenServiceW(manager, Wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (service == nullptr) {
    const bool missing = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    const Status outcome = missing ? Status() : ServiceFailure("remove", name);
    CloseServiceHandle(manager);
    return outcome;
  }
  SERVICE_STATUS status{};
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) WaitStopped(service);
  const bool deleted = DeleteService(service) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
  const Status outcome = deleted ? Status() : ServiceFailure("remove", name);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return outcome;
}

// Started by hand rather than by the service manager, it runs in the console until Ctrl+C.
int RunAsSystemService(const std::string& name,
                       const std::function<int(const std::atomic<bool>& stop)>& serve) {
  static Service service;
  service.name = Wide(name);
  service.serve = serve;
  running_service = &service;
  SERVICE_TABLE_ENTRYW table[] = {{service.name.data(), &ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return service.exit_status;
  if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 1;
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
  return serve(service.stop);
}

}  // namespace kestrune::platform
