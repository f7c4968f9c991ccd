// The form for the proxy that every server is reached through. Only saving stores it.
#pragma once

#include "app/models/selection_props.h"
#include "app/ui_kit/table_page.h"

namespace kestrune::app {

class App;

class UpstreamProxyPage : public TablePage {
 public:
  explicit UpstreamProxyPage(App& app);

 private:
  void saveFrontProxy();
  bool isOwnProxy(const FrontProxyProps& proxy) const;

  App& m_app;
  Binding<FrontProxyProps> m_stored;
  Observable<FrontProxyProps> m_draft;
};

}  // namespace kestrune::app
