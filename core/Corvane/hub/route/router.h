// What every request to the control interface passes through: CORS, the secret, and the choice of
// its route.
#pragma once

#include "core/Corvane/config/raw_config.h"
#include "core/Corvane/hub/route/exchange.h"

namespace kestrune::route {

struct Router {
  bool is_debug = false;
  std::string secret;  // empty asks for none
  std::string doh_path;
  std::string ui_folder;
  config::Cors cors;

  void Handle(Exchange& exchange) const;
};

}  // namespace kestrune::route
