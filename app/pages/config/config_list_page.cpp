#include "app/pages/config/config_list_page.h"

#include "app/config_compile/store_file.h"
#include "app/models/date_text.h"
#include "app/pages/config/config_page.h"
#include "app/pages/config/feedback.h"
#include "app/pages/config/modules_page.h"
#include "app/pages/config/test_rules_page.h"
#include "app/pages/config/text_editor_page.h"
#include "app/pages/config/wifi_upload_page.h"
#include "app/profiles/nodes/subscription_content.h"
#include "app/shell/app.h"
#include "app/state/coroutine.h"
#include "app/ui_kit/number_text.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

ConfigListPage::ConfigListPage(App& app) : TablePage(AppStrings::configTab()), m_app(app) {
  bar().addAction("config_add", Icon::add, AppStrings::downloadConfigFromUrl(),
                  [this] { download(); });

  TableSection& sources = section();
  sources.row("config_restore_default", AppStrings::restoreDefaultConfig())
      .icon(Icon::undo)
      .onTap([this] { restoreDefault(); });
  sources.row("config_import", AppStrings::importEllipsis()).icon(Icon::import_).onTap([this] {
    importFile();
  });
  sources.row("config_wifi_upload", AppStrings::wifiUpload())
      .icon(Icon::wifi)
      .opens<WifiUploadPage>(app);

  TableSection& tools = section();
  tools.row("config_modules", AppStrings::modules())
      .icon(Icon::stack)
      .detail([&app] {
        const auto enabled =
            std::ranges::count(app.configs.modules().get(), true, &ConfigModule::enabled);
        return enabled > 0 ? QString::number(enabled) : QString();
      })
      .opens<ModulesPage>(app);
  tools.row("config_test_rules", AppStrings::testRules())
      .icon(Icon::flask)
      .opens<TestRulesPage>(app);

  TableSection& files = section(AppStrings::localFiles(), AppStrings::configLegend());
  files.each([&app] { return app.configs.files()->files; },
             [this, &files](const ConfigFileEntry& entry, int) { addRow(files, entry); });

  isCurrent().listen(this, [&app](bool current) {
    if (current) showFailureOf(app.configs.reload());
  });
  runUiAction(deleteDefaultConfProfiles());
}

// Earlier versions kept the default configuration among the profiles. One of that name with
// servers or a URL is the user's own.
Future<void> ConfigListPage::deleteDefaultConfProfiles() {
  const QList<Profile> profiles = m_app.state.profiles.peek();
  for (const Profile& profile : profiles) {
    if (profile.label != kDefaultConfigName || !profile.url.isEmpty()) continue;
    const QString path = m_app.paths.profileFilePath(profile.id);
    const bool leftOver = AWAIT(runInWorker([path] {
      const Result<QString> text = readTextFile(path);
      return text ? !hasServers(*text) : text.error().Is(kErrNotExist);
    }));
    if (leftOver) AWAIT(m_app.profiles.deleteProfile(profile.id));
  }
  co_return {};
}

void ConfigListPage::addRow(TableSection& rows, const ConfigFileEntry& entry) {
  rows.row("config_file_" + entry.id, entry.name)
      .dot(entry.isDefault, kWarningOrange)
      .titleSize(16)
      .subtitle(formatDateTimeText(entry.lastUpdate) + " · " + byteSizeText(entry.size))
      .checked([this, id = entry.id] { return m_app.configs.files()->currentId == id; })
      .info("config_file_info_" + entry.id, [this, entry] { push(new ConfigPage(m_app, entry)); })
      .onTap([this, entry] { showActions(entry); });
}

void ConfigListPage::showActions(const ConfigFileEntry& entry) {
  std::vector<MenuAction> actions{
      {"config_action_use", AppStrings::useConfig(),
       [this, entry] { showFailureOf(m_app.configs.useConfig(entry.id)); }, Icon::checkCircle},
      {"config_action_edit", AppStrings::editConfig(),
       [this, entry] { push(new ConfigPage(m_app, entry)); }, Icon::pencilCircle},
      {"config_action_edit_text", AppStrings::editPlainText(), [this, entry] { editText(entry); },
       Icon::document}};
  if (!entry.url.isEmpty()) {
    const auto update = [this, entry] {
      showProgressOf(m_app.configs.updateConfig(entry), AppStrings::syncing(),
                     AppStrings::success());
    };
    actions.push_back({"config_action_update", AppStrings::updateConfig(), update, Icon::refresh});
  }
  actions.push_back({"config_action_rename", AppStrings::rename(), [this, entry] { rename(entry); },
                     Icon::eraser});
  if (!entry.isDefault) {
    actions.push_back({"config_action_delete", AppStrings::delete_(),
                       [this, entry] { remove(entry); }, Icon::trash, true});
  }
  showOptionSheet(this, std::move(actions), {.header = entry.name});
}

void ConfigListPage::editText(const ConfigFileEntry& entry) {
  m_app.configs.readConfigText(entry.id).onResult(this, [this, entry](const Result<QString>& text) {
    if (!text) return showResultHud(text.error());
    auto* editor = new TextEditorPage(entry.name, *text, CodeLanguage::configuration,
                                      [this, entry](const QString& edited) {
                                        return m_app.configs.saveConfigContent(entry.id, edited);
                                      });
    push(editor->serveToNetwork(m_app));
  });
}

void ConfigListPage::rename(const ConfigFileEntry& entry) {
  showTextInputAlert(AppStrings::rename(), {.text = entry.name, .field = {.maxLength = 128}})
      .then(this, [this, entry](const std::optional<QString>& name) {
        if (name) showFailureOf(m_app.configs.renameConfig(entry.id, *name));
      });
}

void ConfigListPage::remove(const ConfigFileEntry& entry) {
  if (m_app.configs.files()->currentId == entry.id) {
    return showResultHud(AppStrings::cannotDeleteInUse());
  }
  askToDelete(this, [this, entry] { showFailureOf(m_app.configs.deleteConfig(entry.id)); });
}

void ConfigListPage::download() {
  askForUrl(this, AppStrings::downloadConfigFromUrl(), [this](const QString& url) {
    showProgressOf(m_app.configs.importConfigFromUrl(url), AppStrings::syncing(),
                   AppStrings::addSuccess());
  });
}

void ConfigListPage::importFile() {
  pickAnyFile().onResult(this, [this](const Result<std::optional<PickedFile>>& picked) {
    if (!picked) return showResultHud(picked.error());
    if (!*picked) return;
    const PickedFile& file = **picked;
    if (file.content.trimmed().isEmpty()) return showResultHud(AppStrings::contentNotEmpty());
    showProgressOf(m_app.configs.importConfig(QString::fromUtf8(file.content), file.name),
                   AppStrings::syncing(), AppStrings::addSuccess());
  });
}

void ConfigListPage::restoreDefault() {
  showAlert(AppStrings::restoreDefaultConfigConfirm(),
            {.title = AppStrings::restoreDefaultConfig(), .destructive = true})
      .then(this, [this](bool confirmed) {
        if (!confirmed) return;
        showProgressOf(m_app.configs.saveConfigContent(kDefaultConfigId, defaultConfigText()),
                       AppStrings::syncing(), AppStrings::success());
      });
}

}  // namespace kestrune::app
