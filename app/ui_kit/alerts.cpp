/*
 * Builds alert boxes and turns the way they close into a future's answer. showAlertView() lays out
 * title, content and buttons on a Card and opens it as a Layer; showAlert() and the text dialogs
 * add a promise to it. A confirming button completes the promise with its value, and the card's
 * destruction completes it with the cancelled one, so each way out gives an answer. The first
 * completion has to be the one that counts.
 */
#include "app/ui_kit/alerts.h"

#include <QPainter>

#include "app/l10n/app_strings.h"
#include "app/models/app_log.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/card.h"
#include "app/ui_kit/dialog_button.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/scroll_view.h"
#include "app/ui_kit/stage.h"
#include "app/ui_kit/table_section.h"

namespace kestrune::app {
namespace {

constexpr int kAlertWidth = 290;

QString orDefault(const QString& text, const QString& fallback) {
  return text.isEmpty() ? fallback : text;
}

class FieldFrame final : public QWidget {
 public:
  explicit FieldFrame(QWidget* field) {
    (new Column(this))->addWidget(field);
    layout()->setContentsMargins(6, 5, 6, 5);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(theme().colorOf(ColorKey::tableSeparator));
    painter.setBrush(theme().isDark() ? theme().colorOf(ColorKey::searchFieldBackground) : kWhite);
    // Half a pixel inwards, so that the one-pixel outline falls on whole pixels and isn't cut at
    // the widget's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  }
};

// What a dialog with a field has in common.
struct Prompt final : QWidget {
  Prompt() { column->setSpacing(6); }

  // Completes before closing: the destruction that follows completes the same promise with no
  // text.
  void answer(std::optional<QString> result) {
    promise.complete(std::move(result));
    closeDialog(this);
  }

  // Shows the prompt around `field`. Cancel needs no handler, as closing the alert already gives
  // the empty answer. Confirm keeps the alert open, so `confirm` can refuse the text and must call
  // answer() to finish.
  Future<std::optional<QString>> open(const QString& title, const QString& confirmText,
                                      Callback confirm, QWidget* field) {
    // Put first, above what the caller has already added, such as the complaint in
    // showTextFormDialog().
    column->insertWidget(0, new FieldFrame(field));
    const QWidget* alert = showAlertView(title, this,
                                         {{.key = "alert_cancel", .label = AppStrings::cancel()},
                                          {.key = "alert_confirm",
                                           .label = confirmText,
                                           .onPressed = std::move(confirm),
                                           .bold = true,
                                           .staysOpen = true}});
    // The lambda holds its own copy of the promise, not `this`: a QWidget deletes its children
    // before QObject emits destroyed(), so the prompt inside the alert is gone by then.
    connect(alert, &QObject::destroyed,
            [promise = promise] { promise.complete(std::optional<QString>()); });
    field->setFocus();
    return promise.future();
  }

  // Made by its initializer, so the constructor's body can already use it.
  Column* column = new Column(this);
  Observable<QString> text;
  Observable<bool> touched;
  Promise<std::optional<QString>> promise;
};

}  // namespace

QWidget* showAlertView(const QString& title, QWidget* content, std::vector<AlertAction> actions,
                       bool dismissible) {
  auto* card = new Card([] { return theme().dialogColor(); }, 14);
  card->setObjectName("alert");
  auto* column = new Column(card);
  // Without content the title has the same space below as above; with content the gap shrinks to
  // 6, and the padding around the content adds 2.
  column->addWidget(new Label(title, {.size = 18,
                                      .weight = QFont::DemiBold,
                                      .alignment = Qt::AlignHCenter,
                                      .wrap = true,
                                      .margins = {20, 19, 20, content != nullptr ? 6 : 19}}));
  if (content != nullptr) {
    auto* padded = new QWidget;
    (new Column(padded))->addWidget(content);
    padded->layout()->setContentsMargins(18, 2, 18, 18);
    auto* scroll = new ScrollView(padded);
    scroll->fitContent(360);
    column->addWidget(scroll);
  }

  LayerOptions layer{.barrier = QColor(0, 0, 0, 0x33), .dismissible = dismissible, .blur = false};
  const bool sideBySide = actions.size() == 2;
  auto* buttons = new QBoxLayout(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  column->addLayout(buttons);
  for (const AlertAction& action : actions) {
    // `action` is copied because the vector ends with this function while the button lives on. It
    // is read again after closeDialog(), so closing must not destroy the button before the handler
    // has run.
    const Callback press = [card, action] {
      if (!action.staysOpen) closeDialog(card);
      if (action.onPressed) action.onPressed();
    };
    // count() is read before this button is added: 0 for the first and 1 for the second, so in a
    // row only the second draws a dividing line. The stretch of 1 gives both an equal share.
    buttons->addWidget(new DialogButton(action.key, action.label, press,
                                        {.bold = action.bold,
                                         .destructive = action.destructive,
                                         .lineBefore = sideBySide && buttons->count() > 0}),
                       1);
    // A lone button takes Enter without being bold, which is how showTip() gets it. A destructive
    // one takes it only if marked bold, and showAlert() never does that.
    if (action.bold || (actions.size() == 1 && !action.destructive)) layer.onEnter = press;
  }
  layer.place = [card](QSize stage) {
    // 290 wide, or less where the stage leaves under 24 on each side: a stage of 320 gives 272.
    // The height comes second because wrapped text depends on the width.
    const int width = std::min(kAlertWidth, stage.width() - 48);
    return centredIn(stage, {width, heightAtWidth(card, width)});
  };
  Layer::open(card, std::move(layer));
  return card;
}

Future<bool> showAlert(const QString& message, AlertOptions options) {
  const Promise<bool> promise;
  std::vector<AlertAction> actions;
  if (options.showCancel)
    actions.push_back(
        {.key = "alert_cancel", .label = orDefault(options.cancelText, AppStrings::cancel())});
  // Bold, and so pressed by Enter, only as the harmless choice of two. Alone it needs no emphasis,
  // and a deletion must be clicked or focused on purpose.
  actions.push_back({.key = "alert_confirm",
                     .label = orDefault(options.confirmText, AppStrings::confirm()),
                     .onPressed = [promise] { promise.complete(true); },
                     .bold = options.showCancel && !options.destructive,
                     .destructive = options.destructive});
  // A blank message makes no label, so that showAlertView() leaves out the content area instead of
  // showing an empty one.
  Label* label =
      message.trimmed().isEmpty()
          ? nullptr
          : new Label(message, {.size = 15, .alignment = Qt::AlignHCenter, .wrap = true});
  const QWidget* alert = showAlertView(orDefault(options.title, AppStrings::tip()), label,
                                       std::move(actions), options.dismissible);
  // Runs after a confirmation too, when the promise already holds true; for Cancel and a dismissal
  // it is the only answer.
  QObject::connect(alert, &QObject::destroyed, [promise] { promise.complete(false); });
  return promise.future();
}

void showTip(const QString& title, const QString& message) {
  showAlert(message, {.title = title, .confirmText = AppStrings::ok(), .showCancel = false});
}

Future<bool> confirmDeletion(bool ask) {
  if (!ask) return readyFuture(true);
  return showAlert(AppStrings::confirmDeleteQuestion(), {.title = AppStrings::confirmDeleteTitle(),
                                                         .confirmText = AppStrings::delete_(),
                                                         .destructive = true});
}

Future<std::optional<QString>> showTextInputAlert(const QString& title, TextInputOptions options) {
  auto* prompt = new Prompt;
  // Set before the field exists, so that selectAll() finds the initial text and typing replaces
  // it.
  prompt->text.set(options.text);
  options.field.size = 15;
  auto* field = new AppTextField("alert_field", prompt->text, std::move(options.field));
  field->selectAll();
  // Text of spaces alone does nothing and leaves the alert open; "  home " answers "home".
  const auto confirm = [prompt] {
    const QString text = prompt->text.get().trimmed();
    if (!text.isEmpty()) prompt->answer(text);
  };
  return prompt->open(title, orDefault(options.confirmText, AppStrings::ok()), confirm, field);
}

Future<std::optional<QString>> showTextFormDialog(const QString& title,
                                                  std::function<QString(const QString&)> validate,
                                                  int maxLength) {
  // No complaint shows about a text the user hasn't touched yet. `touched` turns true with the
  // first change or the first attempt to submit, and from then on the label follows what
  // `validate` says.
  auto* prompt = new Prompt;
  const auto submit = [prompt, validate] {
    prompt->touched.set(true);
    // Validates again rather than relying on the label, and answers with the text untrimmed.
    if (validate(prompt->text.get()).isEmpty()) prompt->answer(prompt->text.get());
  };
  prompt->text.listen(prompt, [prompt] { prompt->touched.set(true); });
  // Captures by copy: `validate` is a parameter, and the label calls it long after this function
  // has returned.
  prompt->column->addWidget(
      new Label([=] { return prompt->touched.get() ? validate(prompt->text.get()) : QString(); },
                {.size = 13, .color = kDestructiveRed, .wrap = true}));
  auto* field = new AppTextArea(
      "alert_field", prompt->text,
      {.minLines = 2, .maxLines = 5, .size = 15, .maxLength = maxLength, .onSubmit = submit});
  return prompt->open(title, AppStrings::submit(), submit, field);
}

void reportUiFailure(const Error& error, bool silent) {
  if (error.Is(kErrAbandoned)) return;  // the page that asked has closed
  logFailure("null", error);
  if (!silent) showAlert(toQString(error), {.showCancel = false});
}

}  // namespace kestrune::app
