/*
 * Lists the profiles as foldable rows and hands the server that is tapped to the caller. A tap on
 * a profile changes only the set of unfolded ids; listItems reads that set and builds the rows
 * from it. Servers come from the catalogue, less those whose dial chain reaches the excluded name.
 */
#include "app/pages/home/server_picker_page.h"

#include "app/pages/home/server_actions.h"
#include "app/pages/home/server_rows.h"
#include "app/shell/app.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/empty_state.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

// Whether the chain of servers that `start` is dialled through, in its own profile, comes to
// `target`.
bool leadsTo(const QList<Node>& nodes, const Node& start, const QString& target) {
  // Remembers the names already visited, so a chain that runs in a circle ends. With A dialled
  // through B and B through C, starting at A finds C in the third round; a start that is itself
  // the target is found in the first.
  QSet<QString> followed;
  for (const Node* next = &start; next != nullptr && !followed.contains(next->name);) {
    if (next->name == target) return true;
    followed.insert(next->name);
    const QString through = next->map ? toQString((*next->map)["dialer-proxy"].ToString()) : "";
    // The next link is looked up by name among this profile's servers. A name that is not there,
    // or a node without a map, ends the chain without a match.
    const auto found = std::ranges::find(nodes, through, &Node::name);
    next = through.isEmpty() || found == nodes.end() ? nullptr : &*found;
  }
  return false;
}

}  // namespace

ServerPickerPage::ServerPickerPage(App& app, const QString& title, QString current,
                                   QString excluded, std::function<void(const Node&)> onChosen)
    : Page(title),
      m_app(app),
      m_current(std::move(current)),
      m_excluded(std::move(excluded)),
      m_onChosen(std::move(onChosen)),
      m_catalogue(app.state, app.paths) {
  auto* list = new ListView;
  list->setItems([this] { return listItems(); });
  setBody(withEmptyState(list, new EmptyStateView(AppStrings::menuBarNoServer()),
                         [&app] { return app.state.profiles->isEmpty(); }));
}

void ServerPickerPage::offerDirect(std::function<void()> onChosen) {
  m_onDirect = std::move(onChosen);
}

std::vector<ListItem> ServerPickerPage::listItems() {
  std::vector<ListItem> items;
  if (m_onDirect) {
    items.push_back(ListItem::gap("gap_direct", 20));
    // The row is built by a callback that may run later, so it reads the page's members then.
    items.push_back(serverItem("picker_direct", [this] {
      return &(new TableCell("picker_direct", AppStrings::direct()))
                  ->checked(m_current.isEmpty())
                  .onTap([this] {
                    close();
                    m_onDirect();
                  });
    }));
  }
  for (const Profile& profile : m_app.state.profiles.get()) {
    const qint64 id = profile.id;
    const QString key = "profile_" + QString::number(id);
    items.push_back(ListItem::gap("gap_" + key, items.empty() ? 20 : 10));
    items.push_back(serverItem(key, [=, this] {
      return &profileRow(
                  key, m_app.state, id, [=, this] { return m_unfolded->contains(id); },
                  [=, this] { refreshProfile(m_app, id); })
                  ->onTap([=, this] {
                    m_unfolded.update([id](QSet<qint64>& ids) { toggleIn(ids, id); });
                  });
    }));
    // The servers of a folded profile are not even fetched from the catalogue.
    if (!m_unfolded->contains(id)) continue;
    const QList<Node> nodes = m_catalogue.storedNodes(id);
    for (const Node& node : nodes) {
      // The engine refuses a configuration in which a server is dialled through itself.
      if (!m_excluded.isEmpty() && leadsTo(nodes, node, m_excluded)) continue;
      const QString nodeKey = key + '_' + node.name;
      // The key is made of the profile id and the name alone, so the revision is what shows that a
      // server changed while keeping its name.
      items.push_back(serverItem(
          nodeKey,
          [=, this] {
            return &withFlag(*new TableCell(nodeKey, node.name), node.name)
                        .subtitle(nodeTypeLabel(node))
                        .checked(node.name == m_current)
                        .onTap([=, this] {
                          // The callback is a member read after close(), so close() must leave the
                          // page alive until the tap has been handled.
                          close();
                          m_onChosen(node);
                        });
          },
          revisionOf(node)));
    }
  }
  return items;
}

}  // namespace kestrune::app
