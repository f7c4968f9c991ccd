#include "app/pages/config/line_editor_page.h"

#include "app/config_compile/config_sections.h"
#include "app/pages/config/policy_pages.h"
#include "app/pages/config/script_pages.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {

LineEditorPage::LineEditorPage(App& app, SectionKind kind, const std::optional<QString>& line,
                               std::function<void(const QString&)> onSave)
    : TablePage(line ? kind.editTitle : kind.addTitle),
      m_app(app),
      m_kind(std::move(kind)),
      m_before(line.value_or(m_kind.newLine)),
      m_onSave(std::move(onSave)),
      m_values(m_kind.read(m_before)) {
  bar().setColor(kEditorBarColor);
  addSaveAction([this] { save(); }, [this] { return isComplete(); });
  for (const FormGroup& group : m_kind.form) {
    TableSection& rows = section(group.header, [this, &group] {
      return group.footer ? group.footer(m_values.get()) : QString();
    });
    rows.visibleWhen([this, &group] {
      return std::ranges::any_of(group.rows, [this](const FormRow& row) { return isShown(row); });
    });
    for (const FormRow& row : group.rows) addRow(rows, row);
  }
  if (m_kind.section == section::kScript) addScriptActions();
}

Binding<QString> LineEditorPage::value(const QString& key) {
  return {[this, key] { return m_values->value(key); },
          [this, key](const QString& text) {
            m_values.update([&](LineValues& values) { values[key] = text; });
          }};
}

void LineEditorPage::addRow(TableSection& rows, const FormRow& row) {
  const QString key = m_kind.key + u'_' + row.key;
  const Binding<QString> text = value(row.key);
  if (row.kind == FormRow::area) {
    rows.textArea(key, text, {.placeholder = row.placeholder, .size = 15, .monospace = true});
    return;
  }
  TableCell& cell = rows.row(key, row.label).visibleWhen([this, &row] { return isShown(row); });
  if (row.kind == FormRow::toggle) {
    cell.toggle([text] { return !text.get().isEmpty(); },
                [text](bool on) { text.set(on ? "true" : ""); });
  } else if (row.kind == FormRow::choice) {
    cell.detail(text).opens(
        [&row, text] { return textChoicePage(row.label, row.choices, text, {.editorBar = true}); });
  } else if (row.kind == FormRow::policy) {
    cell.detail(text).opens([this, text] { return policyChoicePage(m_app, text); });
  } else {
    cell.field(text, {.placeholder = row.placeholder,
                      .digitsOnly = row.kind == FormRow::number,
                      .alignment = row.label.isEmpty() ? Qt::AlignLeft : Qt::AlignRight});
  }
}

void LineEditorPage::addScriptActions() {
  TableSection& rows = section();
  rows.row("script_edit_file", AppStrings::editScript()).icon(Icon::code).chevron().onTap([this] {
    openScriptFile(this, m_app, value("path"));
  });
  rows.row("script_test", AppStrings::test()).icon(Icon::flask).chevron().onTap([this] {
    if (trimmedValues()["path"].isEmpty()) return showResultHud(AppStrings::scriptPathRequired());
    push(scriptTestPage(m_app, m_kind.write(trimmedValues(), m_before)));
  });
}

bool LineEditorPage::isShown(const FormRow& row) const {
  return !row.shown || row.shown(m_values.get());
}

LineValues LineEditorPage::trimmedValues() const {
  LineValues values = m_values.get();
  for (QString& text : values) text = text.trimmed();
  return values;
}

bool LineEditorPage::isComplete() const {
  const LineValues values = trimmedValues();
  for (const FormGroup& group : m_kind.form) {
    for (const FormRow& row : group.rows) {
      if (row.required && isShown(row) && values[row.key].isEmpty()) return false;
    }
  }
  return true;
}

void LineEditorPage::save() {
  const LineValues values = trimmedValues();
  const QString line = m_kind.write(values, m_before);
  QString complaint = m_kind.complaint != nullptr ? m_kind.complaint(values) : QString();
  if (!isSectionLine(line)) complaint = AppStrings::invalidValueTip(m_kind.title);
  if (!complaint.isEmpty()) return showResultHud(complaint);
  m_onSave(line);
  close();
}

}  // namespace kestrune::app
