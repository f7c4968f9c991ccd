#include "app/pages/config/modules_page.h"

#include "app/pages/config/feedback.h"
#include "app/pages/config/text_editor_page.h"
#include "app/shell/app.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

QString moduleRowSubtitle(const ConfigModule& module) {
  const QString description = parseModuleHeader(module.content).description;
  return description.isEmpty() ? module.url : description;
}

}  // namespace

ModulesPage::ModulesPage(App& app) : TablePage(AppStrings::modules()), m_app(app) {
  const Readable<QList<ConfigModule>>& modules = app.configs.modules();
  const auto hasModules = [&modules] { return !modules->isEmpty(); };
  const auto browsing = [this] { return !m_editing.get(); };
  const auto hasSelection = [this] { return !m_selected->isEmpty(); };
  bar()
      .addTextAction(
          "modules_edit",
          [this] { return m_editing.get() ? AppStrings::done() : AppStrings::edit(); },
          [this] { m_editing.set(!m_editing.peek()); })
      .visibleWhen(hasModules);
  m_editing.listen(this, [this] { m_selected.set({}); });
  listen(this, hasModules, [this] { m_editing.set(false); });

  TableSection& sources = section({}, AppStrings::moduleSyntaxHint()).visibleWhen(browsing);
  sources.row("modules_download", AppStrings::downloadModule()).icon(Icon::cloud).onTap([this] {
    askForUrl(this, AppStrings::downloadModule(), [this](const QString& url) {
      showProgressOf(m_app.configs.installModule(url), AppStrings::syncing(),
                     AppStrings::addSuccess());
    });
  });
  sources.row("modules_new", AppStrings::newModule()).icon(Icon::docplus).onTap([this] {
    writeNew();
  });
  sources.row("modules_update", AppStrings::updateModules())
      .icon(Icon::refresh)
      .visibleWhen([&modules] {
        return std::ranges::any_of(modules.get(),
                                   [](auto& module) { return !module.url.isEmpty(); });
      })
      .onTap([this] { updateAll(); });

  TableSection& rows = section(AppStrings::modules(), AppStrings::moduleFooter());
  rows.visibleWhen(hasModules)
      .each([&modules] { return modules.get(); },
            [this, &rows](const ConfigModule& module, int index) { addRow(rows, module, index); })
      .onReorder([this](int from, int to) {
        showFailureOf(m_app.configs.changeModules([from, to](QList<ConfigModule>& all) {
          if (std::max(from, to) < all.size()) all.move(from, to);
        }));
      });

  TableSection& marked = section().visibleWhen(m_editing);
  for (const bool on : {true, false}) {
    marked
        .action(on ? "modules_enable" : "modules_disable",
                on ? AppStrings::enable() : AppStrings::disable(),
                [this, on] { switchModules(m_selected.peek(), on); })
        .centered()
        .enabledWhen(hasSelection);
  }
  marked.row("modules_delete", AppStrings::delete_())
      .destructive()
      .enabledWhen(hasSelection)
      .onTap([this] { remove(m_selected.peek()); });
}

void ModulesPage::addRow(TableSection& rows, const ConfigModule& module, int index) {
  const auto select = [this, id = module.id] {
    m_selected.update([&id](QSet<QString>& selected) {
      if (!selected.remove(id)) selected.insert(id);
    });
  };
  rows.row("module_" + module.id, moduleDisplayName(module))
      .selectable(
          m_editing, [this, id = module.id] { return m_selected->contains(id); }, select)
      .icon(Icon::code, kAccentBlue)
      .titleSize(16)
      .subtitle(moduleRowSubtitle(module))
      .checked(module.enabled)
      .info(
          "module_info_" + module.id, [this, module] { editText(module); },
          [this] { return !m_editing.get(); })
      .reorderable(index, m_editing)
      .onTap([=, this] { m_editing.peek() ? select() : showActions(module); });
}

void ModulesPage::showActions(const ConfigModule& module) {
  std::vector<MenuAction> actions{
      {"module_toggle", module.enabled ? AppStrings::disableModule() : AppStrings::enableModule(),
       [this, module] { switchModules({module.id}, !module.enabled); }, Icon::checkCircle},
      {"module_edit_text", AppStrings::editPlainText(), [this, module] { editText(module); },
       Icon::document}};
  if (!module.url.isEmpty()) {
    const auto update = [this, module] {
      showProgressOf(m_app.configs.updateModule(module), AppStrings::syncing(),
                     AppStrings::success());
    };
    actions.push_back({"module_update", AppStrings::update(), update, Icon::refresh});
  }
  actions.push_back({"module_delete", AppStrings::delete_(),
                     [this, module] { remove({module.id}); }, Icon::trash, true});
  showOptionSheet(this, std::move(actions), {.header = moduleDisplayName(module)});
}

void ModulesPage::editText(const ConfigModule& module) {
  const auto save = [this, id = module.id](const QString& text) {
    return m_app.configs.changeModule(id, [text](ConfigModule& stored) { stored.content = text; });
  };
  push((new TextEditorPage(moduleDisplayName(module), module.content, CodeLanguage::configuration,
                           save))
           ->serveToNetwork(m_app));
}

void ModulesPage::writeNew() {
  const QString name = AppStrings::newModule();
  const auto save = [this, name](const QString& text) {
    return m_app.configs.changeModules([name, text](QList<ConfigModule>& modules) {
      modules.append({generateUniqueId(), name, {}, true, text, {}});
    });
  };
  push((new TextEditorPage(name, "#!name=" + name + "\n#!desc=\n\n[Rule]\n",
                           CodeLanguage::configuration, save))
           ->serveToNetwork(m_app));
}

void ModulesPage::updateAll() {
  const Future<void> updated =
      m_app.configs.updateRemoteModules().then(qApp, [](const RemoteUpdateResult& result) {
        return result.error ? Status(Fail(*result.error)) : Status();
      });
  showProgressOf(updated, AppStrings::syncing(), AppStrings::success());
}

void ModulesPage::switchModules(const QSet<QString>& ids, bool enabled) {
  showFailureOf(m_app.configs.changeModules([ids, enabled](QList<ConfigModule>& modules) {
    for (ConfigModule& module : modules) {
      if (ids.contains(module.id)) module.enabled = enabled;
    }
  }));
}

void ModulesPage::remove(const QSet<QString>& ids) {
  askToDelete(this, [this, ids] {
    m_selected.set({});
    showFailureOf(m_app.configs.changeModules([ids](QList<ConfigModule>& modules) {
      modules.removeIf([&ids](const ConfigModule& module) { return ids.contains(module.id); });
    }));
  });
}

}  // namespace kestrune::app
