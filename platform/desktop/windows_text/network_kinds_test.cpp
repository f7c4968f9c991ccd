#include "platform/desktop/windows_text/network_kinds.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

TEST(NetworkKinds, AdaptersAreToldByTypeAndDriver) {
  const std::tuple<unsigned long, const char*, NetworkKind> cases[] = {
      {6, "Intel(R) Ethernet Connection", NetworkKind::kEthernet},
      {71, "Intel(R) Wi-Fi 6 AX201", NetworkKind::kWifi},
      {6, "Bluetooth Device (Personal Area Network)", NetworkKind::kBluetooth},
      {6, "TAP-Windows Adapter V9", NetworkKind::kVpn},
      {53, "Kestrune Tunnel", NetworkKind::kVpn},
      {243, "Mobile Broadband", NetworkKind::kMobile},
      {24, "Software Loopback Interface 1", NetworkKind::kOther},
  };
  for (const auto& [type, description, kind] : cases) {
    EXPECT_EQ(KindOfAdapter(type, description), kind) << description;
  }
}

TEST(NetworkKinds, OnlyUsableAdaptersCountAndEachKindOnce) {
  const WifiNetwork cafe{"Caf\u00e9", "00:1A:2B:3C:4D:5E"};
  const QList<AdapterState> adapters = {
      {71, "Wi-Fi", true, true},     {6, "Wired", true, true},    {6, "Dock", true, true},
      {6, "Unplugged", false, true}, {53, "Tunnel", true, false},
  };
  const Networks networks = NetworksOf(adapters, cafe);
  EXPECT_EQ(networks.kinds, (QList{NetworkKind::kWifi, NetworkKind::kEthernet}));
  ASSERT_TRUE(networks.wifi);
  EXPECT_EQ(networks.wifi->ssid, cafe.ssid);
  EXPECT_FALSE(NetworksOf({{71, "Wi-Fi", true, false}}, cafe).wifi);
  EXPECT_TRUE(NetworksOf({}, std::nullopt).kinds.isEmpty());
}

TEST(NetworkKinds, WifiNamesAndStations) {
  const auto wifi =
      WifiOf(QByteArrayView("Caf\xc3\xa9"), QByteArrayView("\x00\x1a\x2b\x3c\x4d\x5e", 6));
  ASSERT_TRUE(wifi);
  EXPECT_EQ(wifi->ssid, QString("Caf\u00e9"));
  EXPECT_EQ(wifi->bssid, "00:1A:2B:3C:4D:5E");
  EXPECT_FALSE(WifiOf(QByteArrayView(), QByteArrayView("\x01\x02\x03\x04\x05\x06", 6)));
}

}  // namespace
}  // namespace kestrune::platform
