#include "app/pages/home/home_page.h"

#include "app/pages/home/model/custom_groups.h"
#include "app/pages/home/server_actions.h"
#include "app/pages/home/server_editor_page.h"
#include "app/pages/home/server_rows.h"
#include "app/shell/app.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

constexpr QColor kSwipeGreen(0x64, 0xC4, 0x62);
constexpr QColor kSwipeGrey(0x7F, 0x7F, 0x7F);

QString usageNameOf(HomeEntry::Kind kind) {
  if (kind == HomeEntry::Kind::fold) return "分组";
  return kind == HomeEntry::Kind::local ? "本地节点" : "订阅";
}

}  // namespace

QList<HomeEntry> HomePage::entries() const {
  return buildHomeEntries(m_app.state.profiles.get(), m_app.state.appSetting->homeFolds);
}

QList<Node> HomePage::nodesOf(const QList<HomeFoldMember>& members) const {
  QList<Node> nodes;
  for (const HomeFoldMember& member : members) {
    const QList<Node> all = m_catalogue.nodesOf(member.profileId);
    std::copy_if(all.begin(), all.end(), std::back_inserter(nodes), [&](const Node& node) {
      return member.nodeName.isEmpty() || node.name == member.nodeName;
    });
  }
  return nodes;
}

QList<Node> HomePage::nodesOf(const HomeEntry& entry) const {
  QList<Node> nodes = nodesOf(entry.fold.members);
  for (const Profile& profile : entry.profiles) nodes += m_catalogue.nodesOf(profile.id);
  return nodes;
}

QString HomePage::defaultServerName() const {
  const std::optional<qint64> id = m_app.state.currentProfileId.get();
  if (!id) return {};
  QStringList names;
  for (const Node& node : m_catalogue.nodesOf(*id)) names.append(node.name);
  return selectedMemberOf(m_app.state, kGlobalGroup, names);
}

std::vector<ListItem> HomePage::listItems() {
  std::vector<ListItem> items{ListItem::measured("header", [this] { return buildHeader(); })};
  int index = 0;
  for (const HomeEntry& entry : entries()) {
    items.push_back(serverItem(
        "entry_" + entry.key, [=, this] { return buildEntryRow(entry, index); }, index));
    items.back().startsEntry = true;
    if (!m_collapsed->contains(entry.key)) {
      // A server in a fold also shows in its profile.
      const QString prefix = entry.kind == HomeEntry::Kind::fold ? entry.key + "_node_" : "node_";
      for (const Node& node : nodesOf(entry)) {
        const QString key = prefix + QString::number(node.profileId) + '_' + node.name;
        items.push_back(serverItem(
            key, [=, this] { return buildNodeRow(key, node); }, revisionOf(node)));
      }
    }
    items.push_back(ListItem::gap("gap_" + entry.key, 10));
    ++index;
  }
  if (index > 0)
    items.push_back(ListItem::footer("footer", AppStrings::defaultServerTip(), Qt::AlignHCenter));
  return items;
}

QWidget* HomePage::buildEntryRow(const HomeEntry& entry, int index) {
  const QString key = "entry_" + entry.key;
  const Flag unfolded = [this, id = entry.key] { return !m_collapsed->contains(id); };
  const Flag browsing = [this] { return !m_editing.get(); };
  SwipeActions actions{.enabled = browsing};
  TableCell* row = nullptr;

  if (entry.kind == HomeEntry::Kind::local) {
    row = foldingRow(key, AppStrings::localNodes(), unfolded);
  } else if (entry.kind == HomeEntry::Kind::fold) {
    const QString id = entry.fold.id;
    const auto name = [this, id] {
      for (const HomeFold& fold : m_app.state.appSetting->homeFolds) {
        if (fold.id == id) return fold.name;
      }
      return QString();
    };
    const Callback rename = [=, this] { renameFold(id); };
    const Callback remove = [=, this] { deleteFold(id); };
    actions.trailing = {{"swipe_rename", AppStrings::rename(), kSwipeGrey, rename},
                        {"swipe_delete", AppStrings::delete_(), kDestructiveRed, remove}};
    row = &foldingRow(key, name, unfolded)
               ->icon(Icon::folder)
               .info(
                   key + "_info",
                   [=, this] {
                     showOptionSheet(this,
                                     {{"fold_rename", AppStrings::rename(), rename},
                                      {.key = "fold_delete",
                                       .label = AppStrings::delete_(),
                                       .onChosen = remove,
                                       .destructive = true}},
                                     {.header = name()});
                   },
                   browsing);
  } else {
    const qint64 id = entry.profiles.first().id;
    const Callback refresh = [=, this] {
      reportUsageEvent("首页", "刷新订阅");
      refreshProfile(m_app, id);
    };
    actions.leading = {{"swipe_update", AppStrings::update(), kSwipeGreen, refresh}};
    actions.trailing = {{"swipe_delete", AppStrings::delete_(), kDestructiveRed, [=, this] {
                           deleteServers(m_app, {{id, {}}}, true);
                         }}};
    row = &profileRow(key, m_app.state, id, unfolded, refresh)
               ->info(
                   key + "_info",
                   [=, this] {
                     if (const auto profile = m_app.state.profile(id))
                       push(new ServerEditorPage(m_app, *profile));
                   },
                   browsing);
  }

  const QString usageName = usageNameOf(entry.kind);
  row->selectable(
         m_editing, [this, id = entry.key] { return m_selection->entries.contains(id); },
         [this, usageName, id = entry.key] {
           reportUsageEvent("首页", "选择" + usageName);
           m_selection.update([&](HomeSelection& marked) { toggleIn(marked.entries, id); });
         })
      .reorderable(index, m_editing)
      .reports("首页", "折叠" + usageName)
      .onTap([this, id = entry.key] {
        m_collapsed.update([&](QSet<QString>& keys) { toggleIn(keys, id); });
      });
  return new SwipeActionCell(row, std::move(actions));
}

QWidget* HomePage::buildNodeRow(const QString& key, const Node& node) {
  const Flag browsing = [this] { return !m_editing.get(); };
  const Callback mark = [=, this] {
    m_selection.update(
        [&](HomeSelection& marked) { marked.toggleNode(node.profileId, node.name); });
  };
  auto* row = new TableCell(key, node.name);
  row->dot([=, this] {
    return m_app.state.currentProfileId.get() == node.profileId &&
           m_defaultServer.get() == node.name;
  });
  withDelay(withFlag(*row, node.name), m_app.state, node)
      .subtitle(nodeTypeLabel(node))
      .selectable(
          m_editing,
          [=, this] { return m_selection->nodes.value(node.profileId).contains(node.name); }, mark)
      .info(
          key + "_info", [=, this] { openNode(node); }, browsing)
      .reports("首页", "选择节点")
      .onTap([=, this] { m_editing.peek() ? mark() : chooseServer(m_app, node); });

  const auto action = [](const QString& name, const QString& label, QColor color, const char* usage,
                         Callback run) {
    return SwipeAction{"swipe_" + name, label, color, [=] {
                         reportUsageEvent("首页", usage);
                         run();
                       }};
  };
  return new SwipeActionCell(
      row, {.leading = {action("test", AppStrings::test(), kSwipeGreen, "测速",
                               [=, this] { testNodeDelays(m_app, {node}); }),
                        action("copy", AppStrings::copy(), kSwipeGrey, "复制节点",
                               [=] { copyNodeLinks({node}); })},
            .trailing = {action("qrcode", AppStrings::qrcode(), kSwipeGrey, "分享二维码",
                                [=] { showNodeQrCode(node); }),
                         action("delete", AppStrings::delete_(), kDestructiveRed, "删除节点",
                                [=, this] {
                                  deleteServers(m_app, {{node.profileId, node.name}}, false);
                                })},
            .enabled = browsing});
}

void HomePage::openNode(const Node& node) {
  if (node.map && nodeKindFromProxyMap(*node.map)) {
    push(new ServerEditorPage(m_app, node));
    return;
  }
  const QString address = node.map ? toQString((*node.map)["server"].ToString()) : QString();
  showTip(node.name, (nodeTypeLabel(node) + '\n' + address).trimmed());
}

void HomePage::renameFold(const QString& id) {
  reportUsageEvent("首页", "重命名分组");
  TextInputOptions options;
  for (const HomeFold& fold : m_app.state.appSetting->homeFolds) {
    if (fold.id == id) options.text = fold.name;
  }
  showTextInputAlert(AppStrings::rename(), options)
      .then(this, [this, id](const std::optional<QString>& name) {
        QList<HomeFold> folds = m_app.state.appSetting->homeFolds;
        for (HomeFold& fold : folds) {
          if (fold.id == id) fold.name = name.value_or(fold.name);
        }
        saveHomeFolds(m_app.state, folds);
      });
}

void HomePage::deleteFold(const QString& id) {
  reportUsageEvent("首页", "删除分组");
  QList<HomeFold> folds = m_app.state.appSetting->homeFolds;
  folds.removeIf([&](const HomeFold& fold) { return fold.id == id; });
  saveHomeFolds(m_app.state, folds);
}

void HomePage::reorder(int from, int to) {
  reportUsageEvent("首页", "排序");
  const HomeOrder order =
      reorderHomeEntries(m_app.state.profiles.get(), m_app.state.appSetting->homeFolds, from, to);
  saveHomeFolds(m_app.state, order.folds);
  QList<qint64> ids;
  for (const Profile& profile : order.profiles) ids.append(profile.id);
  runUiAction(m_app.profileList.reorder(ids), false);
}

}  // namespace kestrune::app
