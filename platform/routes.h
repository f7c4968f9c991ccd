// The system's routing table. The call blocks.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace kestrune::platform {

struct Route {
  std::string destination;
  int prefix_length = 0;
  std::string gateway;  // the unspecified address when there is none
  std::string interface_name;
  unsigned flags = 0;  // as in BSD: 1 up, 2 gateway, 4 host
};

// A system gives either its routes or, in `listing`, what its route command prints.
struct RoutingTable {
  std::vector<Route> routes;
  std::string listing;
};

Result<RoutingTable> ReadRoutingTable();

// Zero when it is not known.
int InterfaceMtu(const std::string& name);

}  // namespace kestrune::platform
