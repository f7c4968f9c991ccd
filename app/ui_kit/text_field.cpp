#include "app/ui_kit/text_field.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QValidator>

#include "app/l10n/app_strings.h"
#include "app/ui_kit/label.h"
#include "app/ui_kit/scroll_view.h"

namespace kestrune::app {
namespace {

// Drops what may not be typed, so that pasting " 8080" still works, and the line breaks that a
// copied value often ends in, which one line would hold unseen. The length limit is on what is
// left: an edit that would pass it is cut, or refused if the field was full already, as Qt does.
// A value that the field is given is only filtered.
class CharacterFilter final : public QValidator {
 public:
  CharacterFilter(const QString& allowed, int maxLength, const bool& writing, QObject* parent)
      : QValidator(parent),
        m_refused(allowed.isEmpty() ? "[\r\n]" : "[\r\n]|(?!" + allowed + ").",
                  QRegularExpression::DotMatchesEverythingOption),
        m_maxLength(maxLength),
        m_writing(writing) {}

  State validate(QString& input, int& caret) const override {
    caret = static_cast<int>(input.left(caret).remove(m_refused).size());
    input.remove(m_refused);
    // A value given longer than the limit is still the user's to shorten.
    if (!m_writing && m_maxLength > 0 && input.size() > m_maxLength &&
        input.size() > m_accepted.size()) {
      if (m_accepted.size() >= m_maxLength) return Invalid;
      input.truncate(m_maxLength);
      caret = std::min(caret, m_maxLength);
    }
    m_accepted = input;
    return Acceptable;
  }

 private:
  QRegularExpression m_refused;
  int m_maxLength;
  const bool& m_writing;
  mutable QString m_accepted;
};

void useTextColor(QWidget* field, const QColor& color) {
  QPalette palette;
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Text, color);
  palette.setColor(QPalette::HighlightedText, color);
  // The dark scheme's placeholder is as bright as a text, and would be taken for one.
  palette.setColor(QPalette::PlaceholderText, withOpacity(theme().colorOf(ColorKey::placeholder),
                                                          theme().isDark() ? 0.45 : 1));
  field->setPalette(palette);
}

// In place of Qt's menu, which does not speak the app's language.
template <typename Field>
void showEditMenu(Field* field, bool canCopy, QPoint position) {
  auto* menu = new QMenu(field);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setPalette(QApplication::palette());
  const bool editable = !field->isReadOnly();
  menu->addAction(AppStrings::cut(), field, &Field::cut)->setEnabled(canCopy && editable);
  menu->addAction(AppStrings::copy(), field, &Field::copy)->setEnabled(canCopy);
  menu->addAction(AppStrings::paste(), field, &Field::paste)->setEnabled(editable);
  menu->addAction(AppStrings::selectAll(), field, &Field::selectAll);
  menu->popup(position);
}

}  // namespace

AppTextField::AppTextField(const QString& key, Binding<QString> value, FieldOptions options)
    : m_value(std::move(value)), m_onLeave(options.onLeave) {
  setObjectName(key);
  setFrame(false);
  setAlignment(options.alignment | Qt::AlignVCenter);
  setEchoMode(options.secret ? Password : Normal);
  setMaxLength(1 << 20);  // the filter keeps the field's own limit
  if (options.digitsOnly) {
    options.allowed = "[0-9]";
    setInputMethodHints(Qt::ImhDigitsOnly);
  }
  options.placeholder.feed(this, [this](const QString& text) { setPlaceholderText(text); });
  effect(this, [this, size = options.size, color = options.color] {
    setFont(appFont(size));
    useTextColor(this, color.get());
  });
  setValidator(new CharacterFilter(options.allowed, options.maxLength, m_writing, this));
  m_value.watch(this, [this] { showValue(); });

  connect(this, &QLineEdit::textChanged, this, [this] {
    if (m_writing || text() == m_value.get()) return;
    m_writing = true;
    m_value.set(text());
    m_writing = false;
  });
  if (options.onSubmit) connect(this, &QLineEdit::returnPressed, this, options.onSubmit);
}

void AppTextField::showValue() {
  if (m_writing) return;
  const QString value = m_value.get();
  if (value == text()) return;
  m_writing = true;
  setText(value);
  m_writing = false;
}

void AppTextField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason)
    return;
  // While a page is being destroyed, its values are already gone.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!isVisible() || hasFocus()) return;
        if (m_onLeave) m_onLeave();
        showValue();  // in place of a text that the binding did not take
      },
      Qt::QueuedConnection);
}

void AppTextField::contextMenuEvent(QContextMenuEvent* event) {
  showEditMenu(this, hasSelectedText() && echoMode() == Normal, event->globalPos());
}

void AppTextField::paintEvent(QPaintEvent* event) {
  constexpr int kInnerMargin = 2;  // QLineEdit's own
  const QRect box =
      contentsRect().marginsRemoved(textMargins()).adjusted(kInnerMargin, 0, -kInnerMargin, 0);
  if (hasFocus() || lineWidth(displayText(), font()) <= box.width())
    return QLineEdit::paintEvent(event);
  QPainter painter(this);
  paintLine(painter, box, displayText(), font(), palette().color(QPalette::Text));
}

AppTextArea::AppTextArea(const QString& key, Binding<QString> value, TextAreaOptions options)
    : m_options(std::move(options)) {
  setObjectName(key);
  useAppScrollbars(this);
  setTabChangesFocus(true);
  setReadOnly(m_options.readOnly);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  m_options.placeholder.feed(this, [this](const QString& text) { setPlaceholderText(text); });
  effect(this, [this] {
    setFont(m_options.monospace ? monospaceFont(m_options.size) : appFont(m_options.size));
    useTextColor(this, theme().colorOf(ColorKey::textLabelText));
    fitLines();
  });
  value.watch(this, [this](const QString& text) {
    if (text == this->text()) return;
    const QSignalBlocker notAnEdit(this);
    setPlainText(text);
  });
  connect(this, &QPlainTextEdit::textChanged, this, [this, value] {
    QTextCursor excess(document());
    if (m_options.maxLength > 0 && document()->characterCount() - 1 > m_options.maxLength) {
      excess.setPosition(m_options.maxLength);
      excess.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
      excess.removeSelectedText();
    }
    value.set(text());
  });
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this] { fitLines(); });
}

QString AppTextArea::text() const {
  return document()->toRawText().replace(QChar::ParagraphSeparator, u'\n');
}

void AppTextArea::fitLines() {
  if (m_options.maxLines == 0) return;
  // A plain text document measures its height in lines.
  const int lines = std::clamp(qRound(document()->size().height()), m_options.minLines,
                               std::max(m_options.minLines, m_options.maxLines));
  setFixedHeight(lines * (fontMetrics().lineSpacing() + 1) +
                 qRound(2 * document()->documentMargin()) + 2);
}

// A new width wraps the text into another number of lines, and the document doesn't always say so.
void AppTextArea::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  fitLines();
}

void AppTextArea::contextMenuEvent(QContextMenuEvent* event) {
  showEditMenu(this, textCursor().hasSelection(), event->globalPos());
}

void AppTextArea::keyPressEvent(QKeyEvent* event) {
  const bool isEnter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (isEnter && m_options.onSubmit) return m_options.onSubmit();
  QPlainTextEdit::keyPressEvent(event);
}

Binding<QString> numberText(Binding<int> number, int minimum, int maximum) {
  return {[number] { return QString::number(number.get()); },
          [=](const QString& text) {
            bool parsed = false;
            const int value = text.toInt(&parsed);
            if (parsed && value >= minimum && value <= maximum) number.set(value);
          }};
}

Binding<QString> trimmedText(Binding<QString> value) {
  return value.map(std::identity(), [](const QString& text) { return text.trimmed(); });
}

Binding<QString> fixedText(const QString& text) {
  return {[text] { return text; }, [](const QString&) {}};
}

}  // namespace kestrune::app
