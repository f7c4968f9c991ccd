// Picks one server from all the profiles, which start folded.
#pragma once

#include "app/pages/home/model/node_catalogue.h"
#include "app/ui_kit/list_view.h"
#include "app/ui_kit/page.h"

namespace kestrune::app {

class App;

class ServerPickerPage : public Page {
 public:
  // No server named `excluded` is offered, nor one that is dialled through such a server.
  ServerPickerPage(App& app, const QString& title, QString current, QString excluded,
                   std::function<void(const Node&)> onChosen);

  // Puts a "Direct" row first, which chooses no server; it is marked while `current` is empty.
  void offerDirect(std::function<void()> onChosen);

 private:
  std::vector<ListItem> listItems();

  App& m_app;
  QString m_current;
  QString m_excluded;
  std::function<void(const Node&)> m_onChosen;
  std::function<void()> m_onDirect;
  NodeCatalogue m_catalogue;
  Observable<QSet<qint64>> m_unfolded;
};

}  // namespace kestrune::app
