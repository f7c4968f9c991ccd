#include "app/window/startup_failure_page.h"

#include "app/state/qt_text.h"
#include "app/ui_kit/sharing.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

constexpr QColor kErrorRed(0xC6, 0x28, 0x28);

// An error is a value with no stack. What led to it is its chain of causes.
QString traceOf(const Error& error) {
  QStringList lines;
  for (const Error* step = &error; step != nullptr; step = step->cause())
    lines.append(qformat("#{} {}", lines.size(), step->text()));
  return lines.join('\n');
}

}  // namespace

StartupFailurePage::StartupFailurePage(const Error& error) : TablePage("Init Failed") {
  bar().setColor(kErrorRed);
  auto* summary = new QHBoxLayout(&add(new QWidget));
  summary->setContentsMargins(12, 24, 12, 0);
  summary->setSpacing(12);
  summary->addWidget(new AppIcon(Icon::warning, 32, kDestructiveRed));
  summary->addWidget(
      new Label("The application encountered a critical error during startup and cannot continue.",
                {.weight = QFont::DemiBold, .wrap = true}),
      1);

  const QString text = toQString(error);
  const QString trace = traceOf(error);
  section("Error Details:")
      .textArea("startup_error", fixedText(text), {.minLines = 1, .readOnly = true});
  section("Stack Trace:")
      .textArea("startup_trace", fixedText(trace),
                {.minLines = 2, .maxLines = 14, .size = 14, .monospace = true, .readOnly = true});
  section()
      .action("startup_copy", "Copy Details",
              [=] {
                reportUsageEvent("错误", "复制错误信息");
                copyToClipboard("=== ERROR ===\n" + text + "\n\n=== STACK TRACE ===\n" + trace);
                showSuccessHud("Copied");
              })
      .icon(Icon::copy, kAccentBlue);
}

}  // namespace kestrune::app
