#include "app/window/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include "app/l10n/languages.h"
#include "app/shell/app.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"
#include "app/window/root_view.h"
#include "app/window/tray.h"

namespace kestrune::app {
namespace {

constexpr QSize kDefaultSize(507, 754);
constexpr QSize kSmallestSize(390, 580);
constexpr std::chrono::seconds kShutdownLimit{3};

// Settings files can hold anything.
int toPixels(double value) {
  return qIsFinite(value) ? qRound(std::clamp(value, -30000.0, 30000.0)) : 0;
}

}  // namespace

void dressAsAppWindow(QWidget& window) {
  QIcon icon;
  for (int pixels : {16, 32, 64, 128}) icon.addPixmap(logoPixmap(pixels));
  window.setWindowIcon(icon);
  window.setWindowTitle("Kestrune");
  window.setMinimumSize(kSmallestSize);
  window.resize(kDefaultSize);
  window.move(10, 10);
}

MainWindow::MainWindow(App& app, Callback exit)
    : m_app(app), m_exit(std::move(exit)), m_systemProxy(app.state, app.paths) {
  dressAsAppWindow(*this);
  restoreWindowGeometry();
  followTheme();
  buildContent();
  connectNotices();
  m_tray = std::make_unique<Tray>(app, *this);

  // Later, since the page that changed the language is still at work.
  onLanguageChanged(this, [this] { QTimer::singleShot(0, this, [this] { buildContent(); }); });
  connect(new QShortcut(Qt::CTRL | Qt::Key_W, this), &QShortcut::activated, this,
          [this] { handleCloseRequest(false); });
  connect(new QShortcut(Qt::Key_Back, this), &QShortcut::activated, this, [this] {
    if (!goBack()) close();
  });
}

MainWindow::~MainWindow() { m_app.clipboard.setPrompt({}); }

void MainWindow::followTheme() {
  const auto wanted = [&state = m_app.state] {
    const ThemeProps& props = state.themeSetting.get();
    const bool dark = props.themeMode == AppThemeMode::system
                          ? state.systemBrightness.get() == Brightness::dark
                          : props.themeMode == AppThemeMode::dark;
    // The system's own text scale is already in the screen's pixel ratio.
    return Theme(props.colors, dark, props.traditionalStyle,
                 props.textScale.enable ? props.textScale.scale : 1);
  };
  watch(this, wanted, setTheme);
}

void MainWindow::buildContent() {
  closeLayers();
  m_root = new RootView(m_app);
  setContent(m_root);
}

void MainWindow::connectNotices() {
  connect(&m_app, &App::mainPageRequested, this, &MainWindow::showMainPage);
  connect(&m_app, &App::dataCleared, this, [this] { quitApp(/*saveSettings=*/false); });
  connect(&m_app.notices, &Notices::failure, this, [](const QString& text) { showTip({}, text); });
  connect(&m_app.profiles, &ProfilesActions::importStarted, this, [this] {
    m_app.state.currentPageLabel.set(PageLabel::dashboard);
    showProgressHud(AppStrings::syncing());
  });
  // Only now are the pages closed: after a failure, what the user typed is still there to correct.
  connect(&m_app.profiles, &ProfilesActions::importFinished, this,
          [this](bool succeeded, const QString& message) {
            if (succeeded) showMainPage(PageLabel::dashboard);
            showResultHud(message, succeeded);
          });
  m_app.clipboard.setPrompt({clipboardText, [](const QString& link) {
                               return showAlert(link, {.title = AppStrings::addCopiedConfig(),
                                                       .confirmText = AppStrings::add()});
                             }});
}

void MainWindow::restoreWindowGeometry() {
  const WindowProps saved = m_app.state.windowSetting.peek();
  const QRect place(toPixels(saved.left.value_or(0)), toPixels(saved.top.value_or(0)),
                    toPixels(saved.width), toPixels(saved.height));
  if (!place.isEmpty()) resize(place.size());
  if (place.topLeft().isNull()) {
    const QScreen* underPointer = QGuiApplication::screenAt(QCursor::pos());
    const QRect area = (underPointer != nullptr ? underPointer : QGuiApplication::primaryScreen())
                           ->availableGeometry();
    move(area.topLeft() + centredIn(area.size(), size()).topLeft());
  } else if (QGuiApplication::screenAt(place.topLeft()) != nullptr ||
             QGuiApplication::screenAt(place.bottomRight()) != nullptr) {
    move(place.topLeft());
  }
}

void MainWindow::noteGeometry() {
  m_app.state.viewSize.set(size());
  if (!isVisible() || windowState() != Qt::WindowNoState) return;
  const QRectF place(pos(), size());
  m_app.state.windowSetting.set(
      {.width = place.width(), .height = place.height(), .top = place.top(), .left = place.left()});
}

void MainWindow::launch() {
  if (!m_app.state.appSetting.peek().silentLaunch) return showMainWindow();
  m_app.state.foreground.set(false);
  hideWindowToTray();
}

void MainWindow::showMainWindow() {
  if (m_quitting) return;
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void MainWindow::hideWindowToTray() { Tray::isAvailable() ? hide() : showMinimized(); }

void MainWindow::toggleWindowVisibility() {
  isVisible() && !isMinimized() ? hideWindowToTray() : showMainWindow();
}

void MainWindow::showMainPage(PageLabel label) {
  closeLayers();
  m_root->showMainPage(label);
}

void MainWindow::quitApp(bool saveSettings) {
  if (std::exchange(m_quitting, true)) return;
  hide();
  m_tray->remove();
  // The core stops last: until the system proxy is cleared, other programs depend on it.
  if (saveSettings) m_app.savePreferences();
  const Future<void> shutdown = m_systemProxy.stop().onResult(
      this, [=, this](const Status&) { return m_app.shutdown(saveSettings); });
  withTimeout(shutdown, kShutdownLimit).onDone(this, m_exit);
}

bool MainWindow::event(QEvent* event) {
  const bool handled = Stage::event(event);
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
      noteGeometry();
      break;
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
      m_app.state.foreground.set(isVisible() && !isMinimized());
      break;
    case QEvent::WindowActivate:
      if (m_app.state.init.peek()) m_app.clipboard.checkClipboardForLink();
      break;
    default:
      break;
  }
  return handled;
}

void MainWindow::handleCloseRequest(bool quitAllowed) {
  if (quitAllowed && !(m_app.state.appSetting.peek().minimizeOnExit && Tray::isAvailable())) {
    return quitApp();
  }
  // A change of the last moments would otherwise wait for the debounced save, which a logout or a
  // kill of the hidden app may never let come.
  m_app.savePreferences().onDone(this, [this] {
    if (!m_quitting) hideWindowToTray();
  });
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  handleCloseRequest(true);
}

}  // namespace kestrune::app
