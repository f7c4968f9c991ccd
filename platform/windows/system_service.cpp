#include "platform/system_service.h"

#include "platform/windows/windows_error.h"
#include "platform/windows_text/registry_values.h"
#include "platform/windows_text/service_removal.h"

namespace kestrune::platform {
namespace {

constexpr DWORD kStopWaitMilliseconds = kServiceStopPatience.count();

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

// The service manager's side of a removal, for one service that it has opened.
class ManagerRemovalCalls final : public ServiceRemovalCalls {
 public:
  ManagerRemovalCalls(SC_HANDLE manager, SC_HANDLE service, std::wstring name)
      : manager_(manager), service_(service), name_(std::move(name)) {}
  ~ManagerRemovalCalls() override { Release(); }

  void Stop() override {
    SERVICE_STATUS status{};
    ControlService(service_, SERVICE_CONTROL_STOP, &status);
  }
  std::optional<bool> Stopped() override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service_, &status)) return std::nullopt;
    return status.dwCurrentState == SERVICE_STOPPED;
  }
  Status Delete() override {
    if (DeleteService(service_) || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE) return {};
    return Fail(LastWindowsError());
  }
  void Release() override {
    if (service_ != nullptr) CloseServiceHandle(service_);
    service_ = nullptr;
  }
  bool Exists() override {
    const SC_HANDLE service = OpenServiceW(manager_, name_.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr) return GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
    CloseServiceHandle(service);
    return true;
  }
  void Wait(std::chrono::milliseconds time) override { Sleep(static_cast<DWORD>(time.count())); }

 private:
  const SC_HANDLE manager_;
  SC_HANDLE service_;
  const std::wstring name_;
};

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
  Status outcome;
  {
    ManagerRemovalCalls calls(manager, service, Wide(name));
    outcome = RemoveService(name, calls);
  }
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
