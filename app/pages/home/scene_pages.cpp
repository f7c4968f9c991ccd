/*
 * Lists the scenes and edits them. The editor works on a draft of its own, which its rows change
 * through bindings, and hands it over only on saving. The list page then replaces or appends the
 * scene in the app's settings, and its rows follow from there. Scenes are addressed by their
 * position in the list.
 */
#include "app/pages/home/scene_pages.h"

#include "app/config_compile/config_file_store.h"
#include "app/pages/home/routing_page.h"
#include "app/pages/home/server_picker_page.h"
#include "app/shell/app.h"
#include "app/state/worker.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

QString sceneConditionLabel(SceneMatchType type) {
  if (type == SceneMatchType::wifi) return AppStrings::wirelessLan();
  return type == SceneMatchType::cellular ? AppStrings::cellularData()
                                          : AppStrings::defaultOption();
}

// Names the network itself for Wi-Fi, so a scene for the network "Home" reads "Home". One without
// a network name reads "default", and other conditions show their label.
QString sceneConditionText(const SceneProps& scene) {
  if (scene.matchType != SceneMatchType::wifi) return sceneConditionLabel(scene.matchType);
  return scene.ssid.isEmpty() ? "default" : scene.ssid;
}

QString orDefault(const QString& text) {
  return text.isEmpty() ? AppStrings::defaultOption() : text;
}

QString nodeTypeName(SceneNodeType type) {
  return type == SceneNodeType::node ? AppStrings::serverNode() : AppStrings::nodeGroup();
}

// The row and the page it opens share one binding, so a choice goes straight into the value and
// the row's text follows. `label` names both the current value and each choice, which keeps the
// two alike.
template <typename E>
TableCell& addEnumRow(TableSection& rows, const QString& key, const QString& title,
                      Binding<E> value, QString (*label)(E)) {
  return rows.row(key, title).detail([=] { return label(value.get()); }).opens([=] {
    std::vector<Choice<E>> choices;
    for (E each : enumValues<E>())
      choices.push_back({.value = each, .label = label(each), .key = enumName(each)});
    return choicePage(title, choices, value, {.editorBar = true});
  });
}

// Edits one scene, or a new one if `scene` is empty, which also decides the title. Closing without
// saving leaves the settings as they were.
class SceneEditorPage final : public TablePage {
 public:
  SceneEditorPage(App& app, const std::optional<SceneProps>& scene,
                  std::function<void(const SceneProps&)> onSaved)
      : TablePage(scene ? AppStrings::routingScene() : AppStrings::addScene()),
        m_app(app),
        m_scene(scene.value_or(SceneProps())) {
    bar().setColor(kEditorBarColor);
    useCloseButton();
    addSaveAction([this, onSaved] {
      reportUsageEvent("首页", "保存场景");
      // The clean-up is done on a copy. The network name is kept for Wi-Fi only, so one typed
      // before changing the condition to cellular is not saved.
      SceneProps edited = m_scene.get();
      edited.ssid = edited.matchType == SceneMatchType::wifi ? edited.ssid.trimmed() : QString();
      edited.remark = edited.remark.trimmed();
      close();
      onSaved(edited);
    });

    const FieldOptions optional{.placeholder = AppStrings::optionalTip(),
                                .alignment = Qt::AlignRight};
    TableSection& condition = section(AppStrings::network());
    addEnumRow(condition, "scene_match", AppStrings::type(), m_scene.field(&SceneProps::matchType),
               sceneConditionLabel);
    // The field is only hidden for other conditions. Its text stays in the draft and is back if
    // the user returns to Wi-Fi.
    condition
        .field("scene_ssid", AppStrings::ssidLabel(), m_scene.field(&SceneProps::ssid), optional)
        .visibleWhen([this] { return m_scene->matchType == SceneMatchType::wifi; });

    TableSection& routing = section(AppStrings::globalRouting());
    addEnumRow(routing, "scene_mode", AppStrings::route(), m_scene.field(&SceneProps::mode),
               routingModeLabel);
    routing.row("scene_config", AppStrings::configTab())
        .detail([this] { return configName(); })
        .opens([this] { return configPicker(); });

    TableSection& server = section(AppStrings::server());
    const Binding<SceneNodeType> nodeType = m_scene.field(&SceneProps::nodeType);
    addEnumRow(server, "scene_node_type", AppStrings::type(), nodeType, nodeTypeName);
    // A server's name means nothing as a group's name, nor the other way round, so a change of
    // type takes the choice back to the default.
    nodeType.listen(this, [this] { setNode({}, std::nullopt); });
    server.row("scene_node", [nodeType] { return nodeTypeName(nodeType.get()); })
        .detail([this] { return orDefault(m_scene->node); })
        .opens([this] { return nodePicker(); });
    section().field("scene_remark", AppStrings::remarks(), m_scene.field(&SceneProps::remark),
                    optional);

    // The index of configurations is read in a worker. Until it arrives, the row shows the default
    // and its page offers nothing else.
    runUiAction(runInWorker([store = ConfigFileStore(app.paths)] {
      return store.loadConfigIndex();
    })).then(this, [this](const ConfigFileIndex& index) { m_configs.set(index); });
  }

 private:
  // Name and profile change in one update, so that nobody who watches the scene sees the new name
  // with the old profile.
  void setNode(const QString& name, std::optional<qint64> profileId) {
    m_scene.update([&](SceneProps& scene) {
      scene.node = name;
      scene.profileId = profileId;
    });
  }

  QString configName() const {
    // An id that the index does not have, such as that of a deleted configuration, is shown as the
    // default. The scene itself keeps the id.
    const ConfigFileEntry* entry = m_configs->find(m_scene->configId);
    return entry != nullptr ? entry->name : AppStrings::defaultOption();
  }

  Page* configPicker() {
    // The blank id stands for the default and is the first choice.
    std::vector<Choice<QString>> choices{{{}, AppStrings::defaultOption()}};
    for (const ConfigFileEntry& entry : m_configs->files) choices.push_back({entry.id, entry.name});
    return choicePage(AppStrings::configTab(), choices, m_scene.field(&SceneProps::configId),
                      {.editorBar = true});
  }

  // Opens a different page for each type: the server picker, or a plain list of the custom groups.
  // In both, a blank name means the default.
  Page* nodePicker() {
    if (m_scene->nodeType == SceneNodeType::node) {
      // The profile is stored along with the name, because a name is unique only within its
      // profile.
      auto* picker =
          new ServerPickerPage(m_app, AppStrings::serverNode(), m_scene->node, {},
                               [this](const Node& node) { setNode(node.name, node.profileId); });
      picker->bar().setColor(kEditorBarColor);
      // The picker offers servers only, so the way back to the default is a button in its bar.
      picker->bar().addTextAction("scene_node_default", AppStrings::defaultOption(),
                                  [this, picker] {
                                    picker->close();
                                    setNode({}, std::nullopt);
                                  });
      return picker;
    }
    // Groups are known by name alone, so this choice writes just the name. If the type was
    // switched to get here, the listener above has already emptied the profile.
    std::vector<Choice<QString>> choices{{{}, AppStrings::defaultOption()}};
    for (const CustomGroupProps& group : m_app.state.appSetting->customGroups)
      choices.push_back({group.name, group.name});
    return choicePage(AppStrings::nodeGroup(), choices, m_scene.field(&SceneProps::node),
                      {.editorBar = true});
  }

  App& m_app;
  // The draft. It is a copy, apart from the settings until the user saves.
  Observable<SceneProps> m_scene;
  Observable<ConfigFileIndex> m_configs;
};

}  // namespace

SceneListPage::SceneListPage(App& app)
    : TablePage(AppStrings::routingScene()),
      m_app(app),
      m_scenes(app.state.appSetting.field(&AppSettingProps::scenes)) {
  const auto add = [this] { editScene(std::nullopt); };
  bar().addAction("scene_add_action", Icon::add, AppStrings::addScene(), add);
  TableSection& rows = section(AppStrings::routingScene());
  rows.each([this] { return m_scenes.get(); },
            [this, &rows](const SceneProps& scene, int index) {
              // Scenes have no id, so the row deletes by its index, and its key and the editor go
              // by the same index.
              const auto remove = [this, index] {
                reportUsageEvent("首页", "删除场景");
                m_scenes.update([index](QList<SceneProps>& scenes) { scenes.removeAt(index); });
              };
              // The remark is the title if there is one, else the condition. The tick compares
              // whole scenes, so two identical ones would both have it.
              rows.swipeRow("scene_" + QString::number(index),
                            scene.remark.isEmpty() ? sceneConditionText(scene) : scene.remark,
                            swipeToDelete(remove), 56)
                  .icon(Icon::globe)
                  .subtitle(routingModeLabel(scene.mode) + ", " + sceneConditionText(scene) +
                            " -> " + orDefault(scene.node))
                  .checked([this, scene] { return m_app.state.matchedScene.get() == scene; })
                  .onTap([this, index] { editScene(index); });
            });
  rows.action("scene_add", AppStrings::addScene() + "...", add);
}

// Without an index the editor starts from an empty scene and the result is added. An index must be
// within the list when this is called.
void SceneListPage::editScene(std::optional<int> index) {
  reportUsageEvent("首页", index ? "编辑场景" : "添加场景");
  const std::optional<SceneProps> scene =
      index ? std::optional(m_scenes.get().at(*index)) : std::nullopt;
  // Saving uses a copy of the binding instead of the page, so the callback does not depend on this
  // list page.
  presentPage(
      new SceneEditorPage(m_app, scene, [scenes = m_scenes, index](const SceneProps& edited) {
        // The index is checked again on saving, as the list may have become shorter. Index 2
        // replaces the third of three scenes, but with only two left the edited scene is appended
        // and not lost.
        scenes.update([&](QList<SceneProps>& all) {
          index&&* index < all.size() ? all.replace(*index, edited) : all.append(edited);
        });
      }));
}

}  // namespace kestrune::app
