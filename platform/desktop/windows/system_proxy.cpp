// WinINet's settings of the default connection, which browsers and most programs follow. What was
// there before ours is kept in the app's key and put back when ours is cleared.
#include "platform/desktop/system_proxy.h"

#include "platform/windows/system_headers.h"
// After the system headers.
#include <wininet.h>

#include "platform/desktop/windows/registry.h"
#include "platform/windows/windows_error.h"
#include "platform/windows_text/proxy_settings.h"

namespace kestrune::platform {
namespace {

const QString kSaved = R"(Software\Kestrune\SystemProxyBefore)";
// Where WinINet also keeps the bypass list, which older programs read; some versions of the
// library keep it nowhere else.
const QString kInternetSettings = R"(Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

struct Settings {
  DWORD flags = PROXY_TYPE_DIRECT;
  QString servers;
  QString bypass;
  QString script;
};

QString Take(wchar_t* text) {
  if (text == nullptr) return {};
  QString taken = QString::fromWCharArray(text);
  GlobalFree(text);
  return taken;
}

Result<Settings> Query() {
  INTERNET_PER_CONN_OPTIONW options[4] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  INTERNET_PER_CONN_OPTION_LISTW list{sizeof(list), nullptr, 4, 0, options};
  DWORD size = sizeof(list);
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
    return Fail("read the system proxy: {}", LastWindowsError());
  }
  Settings settings{options[0].Value.dwValue, Take(options[1].Value.pszValue),
                    Take(options[2].Value.pszValue), Take(options[3].Value.pszValue)};
  if (settings.bypass.isEmpty()) {
    settings.bypass = ReadText(kInternetSettings, "ProxyOverride").value_or("");
  }
  return settings;
}

Status Apply(const Settings& settings) {
  std::wstring servers = settings.servers.toStdWString(), bypass = settings.bypass.toStdWString(),
               script = settings.script.toStdWString();
  INTERNET_PER_CONN_OPTIONW options[4] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = settings.flags;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = servers.data();
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = bypass.data();
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  options[3].Value.pszValue = script.data();
  INTERNET_PER_CONN_OPTION_LISTW list{sizeof(list), nullptr, 4, 0, options};
  if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list))) {
    return Fail("set the system proxy: {}", LastWindowsError());
  }
  TRY(WriteText(kInternetSettings, "ProxyOverride", settings.bypass));
  // Running programs read the settings again.
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  return {};
}

// As we write it, with SOCKS at the HTTP port or at the one above, or as the system gave it back
// once we had: some versions of the library keep only one server of the list.
bool IsOurs(const Settings& settings) {
  const ProxyServer server = ParseProxyServers(settings.servers.toStdString());
  const std::string servers = settings.servers.toStdString();
  return (settings.flags & PROXY_TYPE_PROXY) != 0 &&
         (servers == LoopbackProxyServers(server.port, server.port) ||
          servers == LoopbackProxyServers(server.port, server.port + 1) ||
          settings.servers == ReadText(kSaved, "Ours"));
}

}  // namespace

Result<SystemProxy> ReadSystemProxy() {
  const Settings settings = TRY(Query());
  const ProxyServer server = ParseProxyServers(settings.servers.toStdString());
  SystemProxy proxy{.enabled = (settings.flags & PROXY_TYPE_PROXY) != 0,
                    .host = QString::fromStdString(server.host),
                    .port = server.port};
  for (const std::string& pattern : SplitBypass(settings.bypass.toStdString())) {
    proxy.bypass.append(QString::fromStdString(pattern));
  }
  if (settings.flags & PROXY_TYPE_AUTO_PROXY_URL) proxy.script = settings.script;
  return proxy;
}

Status SetSystemProxy(int port, int socks_port, const QStringList& bypass) {
  const Settings before = TRY(Query());
  // Whatever stands now and is not ours is what to put back, even where a copy is kept: that one
  // was left by a run that ended without clearing, and the user may have changed his since.
  // "Servers" is written last, so that it is there only with the rest.
  if (!IsOurs(before)) {
    TRY(RemoveValue(kSaved, "Servers"));
    TRY(WriteText(kSaved, "Flags", QString::number(before.flags)));
    TRY(WriteText(kSaved, "Bypass", before.bypass));
    TRY(WriteText(kSaved, "Script", before.script));
    TRY(WriteText(kSaved, "Servers", before.servers));
  }
  std::vector<std::string> patterns;
  for (const QString& pattern : bypass) patterns.push_back(pattern.toStdString());
  TRY(Apply({PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY,
             QString::fromStdString(LoopbackProxyServers(port, socks_port)),
             QString::fromStdString(JoinBypass(patterns))}));
  const Settings applied = TRY(Query());
  return WriteText(kSaved, "Ours", applied.servers);
}

Status ClearSystemProxy() {
  const std::optional<QString> servers = ReadText(kSaved, "Servers");
  if (!servers) {
    Settings current = TRY(Query());
    current.flags = PROXY_TYPE_DIRECT;
    return Apply(current);
  }
  TRY(Apply({ReadText(kSaved, "Flags").value_or("1").toUInt(), *servers,
             ReadText(kSaved, "Bypass").value_or(""), ReadText(kSaved, "Script").value_or("")}));
  for (const char* name : {"Servers", "Flags", "Bypass", "Script", "Ours"}) {
    TRY(RemoveValue(kSaved, name));
  }
  return {};
}

}  // namespace kestrune::platform
