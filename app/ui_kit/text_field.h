// Text input without a frame, bound to a value. Every edit is written to the binding at once, and a
// change from elsewhere shows at once; what the user is typing is never rewritten under the caret.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>

#include "app/ui_kit/theme.h"

namespace kestrune::app {

struct FieldOptions {
  Text placeholder;
  // Each character shows as a dot. A row adds the eye button.
  bool secret = false;
  bool digitsOnly = false;
  // A class of the characters that may be typed, such as "[0-9a-f]".
  QString allowed;
  int maxLength = 0;
  Qt::Alignment alignment = Qt::AlignLeft;
  double size = 17;
  Ink color = ColorKey::textLabelText;
  // Enter was pressed.
  Callback onSubmit;
  // The field lost the focus.
  Callback onLeave;
};

// One line. Without the focus it shows the start of a long text and an ellipsis.
class AppTextField : public QLineEdit {
 public:
  AppTextField(const QString& key, Binding<QString> value, FieldOptions options = {});

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void showValue();

  Binding<QString> m_value;
  Callback m_onLeave;
  bool m_writing = false;
};

struct TextAreaOptions {
  Text placeholder;
  // It grows with its text between the two; with no maximum it takes the room it is given.
  int minLines = 3;
  int maxLines = 8;
  double size = 17;
  bool monospace = false;
  bool readOnly = false;
  int maxLength = 0;
  // If given, Enter calls it instead of starting a line.
  Callback onSubmit;
};

// Several lines.
class AppTextArea : public QPlainTextEdit {
 public:
  AppTextArea(const QString& key, Binding<QString> value, TextAreaOptions options = {});

  // The text as it was given and typed. The document's plain text would have its non-breaking
  // spaces as spaces and its line separators as line feeds.
  QString text() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitLines();

  TextAreaOptions m_options;
};

// A whole number as the text of a field. Only what parses and lies in the range is stored.
Binding<QString> numberText(Binding<int> number, int minimum, int maximum);

// A text that is stored without the white space around it.
Binding<QString> trimmedText(Binding<QString> value);

// A text that can be selected and copied but not edited.
Binding<QString> fixedText(const QString& text);

}  // namespace kestrune::app
