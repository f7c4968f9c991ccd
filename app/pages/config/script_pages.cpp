/*
 * Opens, saves, runs and tests the script files kept in the app's scripts folder. Editing goes
 * from openScriptFile, which checks the name, through a read on a worker to the editor, whose
 * saves queue on one shared lock. A test parses a configuration line, fetches its script from the
 * web or the folder, runs it and writes the steps to a log page. Test and editor guard their paths
 * differently: a test path may have subfolders but must resolve inside the folder, while the
 * editor takes a bare file name.
 */
#include "app/pages/config/script_pages.h"

#include <QPointer>
#include <QRegularExpression>

#include "app/config_compile/script_line.h"
#include "app/config_compile/script_runner.h"
#include "app/config_compile/store_file.h"
#include "app/pages/config/feedback.h"
#include "app/pages/config/text_editor_page.h"
#include "app/script_engine/script_engine.h"
#include "app/shell/app.h"
#include "app/state/async_lock.h"
#include "app/state/coroutine.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/ui_kit.h"
#include "platform/files.h"

namespace kestrune::app {
namespace {

constexpr char kNewScript[] = "function main(config) {\n  return config;\n}\n";

// Gives no guarantee of staying in the folder: QDir::filePath returns an absolute path as it is,
// and cleanPath folds "..", so "../x.js" lands beside the folder. Callers must check the result or
// the name.
QString resolveScriptPath(const AppPaths& paths, const QString& path) {
  return QDir::cleanPath(QDir(paths.inSupport("app_scripts")).filePath(path));
}

}  // namespace

std::optional<QString> scriptFileInFolder(const AppPaths& paths, const QString& path) {
  const QString file = resolveScriptPath(paths, path);
  // The closing slash matters: without it a sibling such as "app_scripts_old/a.js" would pass the
  // prefix test. The folder itself fails the test too.
  const QString folder = QDir::cleanPath(paths.inSupport("app_scripts")) + u'/';
  if (!file.startsWith(folder)) return {};
  if (platform::NamesDevice(file.sliced(folder.size()).toStdString())) return {};
  return file;
}

bool isPlainScriptName(const QString& name) {
  // The first character may not be a dot either, which rules out ".." and ".js" but lets
  // "a.min.js" through.
  static const QRegularExpression plain(R"(^[^\\/:*?"<>|,.][^\\/:*?"<>|,]*$)");
  return name.contains(plain) && !platform::NamesDevice(name.toStdString());
}

namespace {

// A line may hold a path from anyone's configuration, and the log lays out no more than a few
// thousand characters of one in good time. The text of a script's error, cut already, comes whole
// with the place that follows it.
constexpr qsizetype kLongestLine = kLongestScriptText + 100;

// Shows lines as they come.
class ScriptLogPage : public TablePage {
 public:
  explicit ScriptLogPage(const QString& title) : TablePage(title) {
    bar().setColor(kEditorBarColor);
    bar().setBusy(m_running);
    section(AppStrings::log())
        .textArea(
            "script_log", m_log,
            {.minLines = 6, .maxLines = 200, .size = 14, .monospace = true, .readOnly = true});
  }

  // The test runs to its end, and tells its outcome, though its page is closed meanwhile.
  static Future<void> runScriptTest(App& app, QPointer<ScriptLogPage> page, ScriptLine script) {
    // The page pointer turns null once the page is destroyed, so it is tested again at each use
    // after a wait. The reference is to the coroutine's own parameter, which lives as long as the
    // coroutine.
    const auto log = [&page](const QString& line) {
      if (page) page->log(line);
    };
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const QString id = qformat("{:X}", now / std::chrono::microseconds(1));
    const QString path = script.scriptPath.trimmed();
    log("script test => " + script.engine);
    log("script message manager dispatch async running => 0 pending => 0");
    log("script try to read js file => " + path);
    const std::optional<QString> file = scriptFileInFolder(app.paths, path);
    const Result<QString> text =
        AWAIT_RESULT(isHttpUrl(path) ? app.configs.downloadText(path)
                     : file          ? runInWorker([file] { return readTextFile(*file); })
                                     : Future<QString>(Fail("not a file of the scripts folder")));
    bool failed = !text;
    if (failed) {
      log("script js file is not found => " + path);
    } else {
      log(qformat("script loaded => {}", text->size()));
      const Status checked = AWAIT_RESULT(validateScript(*text));
      failed = !checked;
      log(failed ? toQString(checked.error())
                 : qformat("script {} execute => {}", id, script.engine));
    }
    if (failed) log(qformat("script {} exception => {}", id, script.engine));
    log(qformat("script {} cleanup => {}", id, script.engine));
    log("script message manager execute next task running => 0 pending => 0");
    log(qformat("script {} context dealloc => {}", id, script.engine));
    // The notification below goes out with or without the page, the on-screen message only while
    // the page is there.
    if (page) page->m_running.set(false);

    const QString message = failed ? AppStrings::exception() : AppStrings::success();
    app.notices.showDesktopNotification(message);
    if (failed && page) showResultHud(message);
    co_return {};
  }

  void runText(const QString& script) {
    // Only this page waits for it.
    validateScript(script, kScriptTimeLimit, this).onResult(this, [this](const Status& ran) {
      log(ran ? AppStrings::success() : toQString(ran.error()));
      m_running.set(false);
    });
  }

 private:
  void log(const QString& line) {
    // The cut applies to the line before the time is put in front, so a stored line can be longer
    // than kLongestLine by the length of the stamp.
    const QString stamped =
        QTime::currentTime().toString("[HH:mm:ss.zzz] ") + shortened(line, kLongestLine);
    m_log.set(m_log.peek().isEmpty() ? stamped : m_log.peek() + u'\n' + stamped);
  }

  Observable<QString> m_log;
  Observable<bool> m_running{true};
};

// A save first runs its script, which takes as long as the script does, so saves are made one at a
// time, in the order asked for: the last text saved is the one kept, though its page has closed.
AsyncLock& scriptSaves() {
  // Never deleted, so saves still under way while the app shuts down don't lose their lock.
  static auto* saves = new AsyncLock;
  return *saves;
}

Page* scriptEditor(const QString& name, const QString& file, const QString& text) {
  auto* page =
      new TextEditorPage(name, text, CodeLanguage::javaScript, [file](const QString& script) {
        // Both steps hang on qApp rather than the page, and copy the file name and text, so a save
        // carries on after the editor closes. The lock is held until the write's future is done,
        // not just the script's run.
        return scriptSaves().runLocked(qApp, [file, script] {
          return validateScript(script).then(qApp, [file, script] {
            return runInWorker([file, script] { return writeTextFile(file, script); });
          });
        });
      });
  page->bar().addLeadingAction("script_run", Icon::play, AppStrings::runScript(), [page] {
    auto* run = new ScriptLogPage(AppStrings::runScript());
    // Runs the text as it stands in the editor, saved or not.
    run->runText(page->text());
    presentPage(run);
  });
  return page;
}

void editScriptFile(Page* from, App& app, const QString& name) {
  const QString file = resolveScriptPath(app.paths, name);
  runInWorker([file] {
    return readTextFile(file);
  }).onResult(from, [=](const Result<QString>& text) {
    // A file that doesn't exist yet is no error: the editor opens on the starting script, and
    // nothing is on disk until a save. Other read errors stop here, so that a file which couldn't
    // be read isn't overwritten with that starting text.
    if (!text && !text.error().Is(kErrNotExist)) return showResultHud(text.error());
    from->push(scriptEditor(name, file, text.value_or(kNewScript)));
  });
}

}  // namespace

void openScriptFile(Page* from, App& app, Binding<QString> path) {
  const auto open = [from, &app, path](const QString& name) {
    if (!isPlainScriptName(name)) return showResultHud(AppStrings::scriptNotLocalTip());
    // The path is set before the file is read, so it stays set even if the read fails or the
    // editor closes without a save.
    path.set(name);
    editScriptFile(from, app, name);
  };
  if (const QString name = path.get().trimmed(); !name.isEmpty()) return open(name);
  showTextInputAlert(AppStrings::scriptName())
      .then(from, [open](const std::optional<QString>& name) {
        // "greet" becomes "greet.js". An empty answer would become ".js", which the name check
        // turns down for its leading dot. With no answer nothing happens.
        if (name) open(name->endsWith(u".js") ? *name : *name + ".js");
      });
}

Page* scriptTestPage(App& app, const QString& line) {
  auto* page = new ScriptLogPage(AppStrings::test());
  ScriptLogPage::runScriptTest(app, page, parseScriptLine(line));
  return page;
}

}  // namespace kestrune::app
