// How the core carries traffic: what the tunnel takes in, TLS over TCP, UDP and the tailnet.
#pragma once

#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class TunnelPage : public TablePage {
 public:
  explicit TunnelPage(App& app);
};

class TcpPage : public TablePage {
 public:
  explicit TcpPage(App& app);
};

class UdpPage : public TablePage {
 public:
  explicit UdpPage(App& app);
};

class TailscalePage : public TablePage {
 public:
  explicit TailscalePage(App& app);
};

}  // namespace kestrune::app
