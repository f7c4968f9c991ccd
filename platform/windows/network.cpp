/*
 * Answers questions about the machine's network: its interfaces, the addresses of a host, its name
 * servers and its hosts file. The interface and name server lists both walk the linked records
 * that ReadAdapters fetches into one buffer, with flags that leave out the parts each has no use
 * for. Those records point into the buffer, so it has to outlive the walk; the results are built
 * as values of their own.
 */
#include "platform/network.h"

#include "platform/windows/socket_address.h"
// After the system headers.
#include <iphlpapi.h>

#include <memory>

#include "base/text.h"
#include "platform/windows/windows_error.h"

namespace kestrune::platform {
namespace {

using Adapters = std::unique_ptr<std::byte[]>;

// The call writes the size it needs into `size` when the buffer is too small, so the next try
// allocates that much. The list can grow between two tries, hence a loop, which gives up after
// four.
Result<Adapters> ReadAdapters(ULONG flags) {
  ULONG size = 16 * 1024;
  for (int tries = 0; tries < 4; ++tries) {
    Adapters buffer(new std::byte[size]);
    const ULONG code = GetAdaptersAddresses(
        AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    if (code == ERROR_SUCCESS) return buffer;
    // No adapters is no error: one zeroed record stands for the empty list, and First tells it by
    // its Length of 0.
    if (code == ERROR_NO_DATA) return Adapters(new std::byte[sizeof(IP_ADAPTER_ADDRESSES)]{});
    if (code != ERROR_BUFFER_OVERFLOW) return Fail("list interfaces: {}", WindowsError(code));
  }
  return Fail("list interfaces: {}", WindowsError(ERROR_BUFFER_OVERFLOW));
}

const IP_ADAPTER_ADDRESSES* First(const Adapters& adapters) {
  const auto* first = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(adapters.get());
  return first->Length == 0 ? nullptr : first;
}

}  // namespace

Result<std::vector<NetworkInterface>> ListInterfaces() {
  const Adapters adapters =
      TRY(ReadAdapters(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER));
  std::vector<NetworkInterface> interfaces;
  for (const auto* adapter = First(adapters); adapter != nullptr; adapter = adapter->Next) {
    NetworkInterface& link = interfaces.emplace_back();
    // IfIndex is 0 where the adapter has no IPv4, and then the IPv6 index identifies it.
    link.index = static_cast<int>(adapter->IfIndex != 0 ? adapter->IfIndex : adapter->Ipv6IfIndex);
    link.name = adapter->FriendlyName != nullptr ? Narrow(adapter->FriendlyName) : "";
    link.up = adapter->OperStatus == IfOperStatusUp;
    link.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    link.hardware_address.assign(adapter->PhysicalAddress,
                                 adapter->PhysicalAddress + adapter->PhysicalAddressLength);
    for (const auto* own = adapter->FirstUnicastAddress; own != nullptr; own = own->Next) {
      const IpAddr addr = ToEndpoint(*own->Address.lpSockaddr).addr;
      if (addr.IsValid()) link.addresses.emplace_back(addr, own->OnLinkPrefixLength);
    }
  }
  return interfaces;
}

Result<std::vector<IpAddr>> LookUpHost(const std::string& host, bool ipv6) {
  StartSockets();
  std::vector<IpAddr> addresses;
  // c_str() would end the name at the null character, so "a\0b" would look up "a"; such a name
  // counts as one without addresses.
  if (Contains(host, '\0')) return addresses;
  ADDRINFOW hints{};
  hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
  // With one socket type asked for, an address isn't repeated for each type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* entries = nullptr;
  const int error = GetAddrInfoW(Wide(host).c_str(), nullptr, &hints, &entries);
  // A name that doesn't exist, or has no address of this family, gives an empty list; other errors
  // fail.
  if (error == WSAHOST_NOT_FOUND || error == WSANO_DATA) return addresses;
  if (error != 0) return Fail("lookup {}: {}", host, WindowsError(error));
  for (const ADDRINFOW* entry = entries; entry != nullptr; entry = entry->ai_next) {
    addresses.push_back(ToEndpoint(*entry->ai_addr).addr);
  }
  FreeAddrInfoW(entries);
  return addresses;
}

std::vector<IpAddr> SystemNameServers() {
  std::vector<IpAddr> servers;
  const Result<Adapters> adapters =
      ReadAdapters(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_UNICAST);
  if (!adapters) return servers;
  for (const auto* adapter = First(*adapters); adapter != nullptr; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (const auto* server = adapter->FirstDnsServerAddress; server != nullptr;
         server = server->Next) {
      const IpAddr addr = ToEndpoint(*server->Address.lpSockaddr).addr;
      // Windows lists these site-local resolvers where none is set.
      if (addr.IsValid() && !addr.ToString().starts_with("fec0:0:0:ffff::") &&
          std::find(servers.begin(), servers.end(), addr) == servers.end()) {
        servers.push_back(addr);
      }
    }
  }
  return servers;
}

std::filesystem::path HostsFilePath() {
  wchar_t folder[MAX_PATH] = {};
  const UINT size = GetSystemDirectoryW(folder, MAX_PATH);
  // The size is 0 on failure, and the length needed, MAX_PATH or more, when the folder doesn't
  // fit; both fall back to the usual path.
  const std::filesystem::path system =
      size > 0 && size < MAX_PATH ? folder : L"C:\\Windows\\System32";
  return system / "drivers" / "etc" / "hosts";
}

}  // namespace kestrune::platform
