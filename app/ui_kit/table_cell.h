// One row of a table. From left to right, all optional:
//
//   [leading views] icon  title / subtitle     detail [trailing views] check [accessories] chevron
//
// Properties are Live and the setters return the row, so a row is one statement:
//
//   section.row("tcp_tls", AppStrings::tls()).detail([&] { return tlsName();
//   }).opens<TlsPage>(app);
#pragma once

#include <vector>

#include "app/ui_kit/buttons.h"
#include "app/ui_kit/text_field.h"

namespace kestrune::app {

class Page;

// What a section asks of a row of any kind. Other widgets get the inset of a plain row.
class TableRow {
 public:
  virtual ~TableRow() = default;
  virtual int separatorInset() const = 0;
};

class TableCell : public Pressable, public TableRow {
 public:
  static constexpr int kHeight = 44;

  TableCell(const QString& key, Text title);

  TableCell& icon(Live<Icon> icon, Ink color = ColorKey::buttonIcon);
  TableCell& subtitle(Text text);
  TableCell& detail(Text text);
  TableCell& checked(Flag checked);
  TableCell& chevron(Flag shown = true);
  TableCell& visibleWhen(Flag visible);
  // A row that is not enabled is dimmed.
  TableCell& enabledWhen(Flag enabled);

  TableCell& rowHeight(int height);
  TableCell& titleSize(double size);
  TableCell& titleWeight(QFont::Weight weight);
  TableCell& detailSize(double size);
  TableCell& titleColor(Ink color);
  TableCell& detailColor(Ink color);
  TableCell& centered();
  // A centred red title.
  TableCell& destructive();

  TableCell& onTap(Callback callback);
  // With a chevron; a tap pushes the page that `make` gives.
  TableCell& opens(std::function<Page*()> make);
  // The same for `new P(context)`. The context, as a rule the App, must outlive the row.
  template <typename P, typename Context>
  TableCell& opens(Context& context) {
    return opens([&context] { return new P(context); });
  }
  // The usage event that a tap reports before it does anything else. A switch reports the action
  // after "开启" or "关闭".
  TableCell& reports(const QString& category, const QString& action);

  // A switch, which takes over the row's key.
  TableCell& toggle(Flag value, std::function<void(bool)> onChanged);
  TableCell& toggle(Binding<bool> value);
  // A text field after the title, which takes over the row's key. The key of a secret field's eye
  // button is that key and "_reveal".
  TableCell& field(Binding<QString> value, FieldOptions options = {});
  // Lines the fields of several rows up.
  TableCell& titleWidth(int width);
  // An info button after the check mark.
  TableCell& info(const QString& key, Callback onPress, Flag visible = true);
  // The dot that marks a default. It keeps its room when it is off.
  TableCell& dot(Flag on, Ink color = ColorKey::defaultDot);
  // A selection circle that slides in while `editing`. Its key is the row's and "_select".
  TableCell& selectable(Flag editing, Flag selected, Callback onSelect);
  // A handle that drags this row, the `index`th, within its section or list.
  TableCell& reorderable(int index, Flag editing = true);

  // Any other widget, at its size hint. The row takes ownership.
  TableCell& leading(QWidget* view, int gap = 12);
  TableCell& trailing(QWidget* view);
  TableCell& accessory(QWidget* view);

  bool isChecked() const { return m_checked; }
  AppTextField* input() const { return m_input; }

  int separatorInset() const override { return m_textBox.left(); }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Leading {
    QWidget* view;
    int gap;
  };

  struct TextBoxes {
    QRect title;
    QRect subtitle;
    QRect detail;
  };

  template <typename T>
  TableCell& follow(const Live<T>& source, T& member);
  void arrange();
  QFont titleFont() const { return appFont(m_titleSize, m_titleWeight); }
  QFont detailFont() const { return appFont(std::min(m_titleSize, m_detailSize)); }
  TextBoxes textBoxes() const;
  // A text that is cut for want of room is whole in the tooltip.
  void showCutTexts();
  int naturalTitleWidth() const;
  int fieldTitleWidth() const;

  QString m_key;
  QString m_title;
  QString m_subtitle;
  QString m_detail;
  Icon m_icon = Icon::none;
  QColor m_iconColor;
  QColor m_titleColor;   // invalid: the theme's
  QColor m_detailColor;  // likewise
  double m_titleSize = 17;
  double m_detailSize = 17;
  QFont::Weight m_titleWeight = QFont::Normal;
  int m_titleWidth = 0;
  bool m_checked = false;
  bool m_chevron = false;
  bool m_centered = false;
  QString m_usageCategory;
  QString m_usageAction;

  std::vector<Leading> m_leading;
  std::vector<QWidget*> m_trailing;
  std::vector<QWidget*> m_accessories;
  AppTextField* m_input = nullptr;
  Observable<bool> m_revealed;

  QRect m_iconBox;
  QRect m_textBox;
  QRect m_checkBox;
  QRect m_chevronBox;
};

}  // namespace kestrune::app
