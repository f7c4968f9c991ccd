#include "app/pages/config/section_page.h"

#include <numeric>

#include "app/config_compile/rule_lines.h"
#include "app/pages/config/config_document.h"
#include "app/pages/config/feedback.h"
#include "app/pages/config/line_editor_page.h"
#include "app/pages/config/policy_pages.h"
#include "app/state/qt_text.h"
#include "app/ui_kit/empty_state.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

constexpr int kRowHeight = 52;

// The first rule that matches wins, so a new one goes on top. There is one catch-all, at the end.
void insertRule(ConfigSections& text, const QString& line) {
  if (!parseRuleLine(line).isFinal()) return text.insertLine(section::kRule, 0, line);
  QStringList rules = text.sectionLines(section::kRule);
  for (qsizetype i = rules.size() - 1; i >= 0; --i) {
    if (parseRuleLine(rules.at(i)).isFinal()) text.removeLine(section::kRule, i);
  }
  text.appendLines(section::kRule, {line});
}

}  // namespace

SectionPage::SectionPage(App& app, ConfigDocument& document, SectionKind kind)
    : Page(kind.title),
      m_app(app),
      m_document(document),
      m_kind(std::move(kind)),
      m_lines([this] { return m_document.lines(m_kind.section); }),
      m_revisions([this] {
        QList<size_t> revisions;
        for (const QString& line : m_lines.get()) revisions << qHash(line);
        return revisions;
      }),
      m_search([this] {
        return std::shared_ptr<const LineSearch>(releasedInWorker(LineSearch(m_lines.get())));
      }) {
  enableSearch();
  const auto browsing = [this] { return !m_editing.get(); };
  bar()
      .addAction("section_add", Icon::add, m_kind.addTitle, [this] { addLine(); })
      .visibleWhen(browsing);
  bar()
      .addAction("section_more", Icon::more, AppStrings::more(), [this] { showMenu(); })
      .visibleWhen(browsing)
      .enabledWhen([this] { return !m_lines->isEmpty(); });
  bar()
      .addAction("section_delete", Icon::trash, AppStrings::delete_(),
                 [this] { askToDelete(this, [this] { removeLines(m_selected.peek()); }); })
      .visibleWhen(m_editing)
      .enabledWhen([this] { return !m_selected->isEmpty(); });
  bar()
      .addTextAction("section_done", AppStrings::done(), [this] { m_editing.set(false); })
      .visibleWhen(m_editing);
  // Marks are positions, which mean nothing once the lines have changed.
  listen(
      this, [this] { return std::pair(m_editing.get(), m_lines.get()); },
      [this] { m_selected.set({}); });

  auto* list = new ListView("section_list");
  list->setItems([this] { return items(); });
  list->onReorder([this](int from, int to) {
    m_document.edit([&](ConfigSections& text) { text.moveLine(m_kind.section, from, to); });
  });
  setBody(withEmptyState(list, new EmptyStateView(AppStrings::noData()),
                         [this] { return m_lines->isEmpty(); }));
}

std::vector<ListItem> SectionPage::items() {
  const QStringList& lines = m_lines.get();
  const QList<size_t>& revisions = m_revisions.get();
  const QString query = searchText()->trimmed();
  growKeys(lines.size());
  QList<qsizetype> shown;
  if (query.isEmpty()) {
    shown.resize(lines.size());
    std::iota(shown.begin(), shown.end(), 0);
  } else {
    shown = m_search.get()->find(query);
  }
  std::vector<ListItem> items;
  items.reserve(shown.size() + 3);
  items.push_back(ListItem::gap("top"));
  for (const qsizetype place : shown) {
    // The builder holds no more than fits in itself; the items are made again whenever the lines
    // change, so the index finds the line.
    const int i = static_cast<int>(place);
    items.push_back({.key = m_keys.at(i),
                     .build = [this, i] { return buildRow(i); },
                     .height = kRowHeight,
                     .revision = revisions.at(i),
                     .startsEntry = true});
  }
  items.push_back(ListItem::footer("footer", m_kind.footer));
  items.push_back(ListItem::gap("bottom"));
  return items;
}

void SectionPage::growKeys(qsizetype count) {
  if (m_keys.size() >= count) return;
  const QString prefix = m_kind.key + "_line_";
  m_keys.reserve(count);
  while (m_keys.size() < count) m_keys << numberedKey(prefix, m_keys.size());
}

QWidget* SectionPage::buildRow(int index) {
  const QString line = m_lines.peek().value(index);
  const LineSummary summary = m_kind.summarize(line);
  const auto select = [this, index] {
    m_selected.update([index](QSet<int>& selected) {
      if (!selected.remove(index)) selected.insert(index);
    });
  };
  auto* row = new TableCell(m_keys.at(index), summary.title);
  row->subtitle(summary.subtitle)
      .detail(summary.detail)
      .titleSize(16)
      .rowHeight(kRowHeight)
      .selectable(
          m_editing, [this, index] { return m_selected->contains(index); }, select)
      .reorderable(index, [this] { return m_editing.get() && searchText()->isEmpty(); })
      .onTap([=, this] { m_editing.peek() ? select() : editLine(index, line); });
  if (summary.inactive) row->titleColor(ColorKey::detailLabelText);
  return new SwipeActionCell(row, swipeToDelete([this, index] { removeLines({index}); },
                                                [this] { return !m_editing.get(); }));
}

void SectionPage::showMenu() {
  std::vector<MenuAction> actions{
      {"section_edit", AppStrings::edit(), [this] { m_editing.set(true); }, Icon::checkCircle}};
  if (m_kind.section == section::kRule) {
    actions.push_back({"section_replace_policy", AppStrings::replacePolicy(),
                       [this] { push(new ReplacePolicyPage(m_app, m_document)); }, Icon::shuffle});
  }
  showOptionSheet(this, std::move(actions));
}

void SectionPage::addLine() {
  push(new LineEditorPage(m_app, m_kind, std::nullopt, [this](const QString& line) {
    m_document.edit([&](ConfigSections& text) {
      if (m_kind.section == section::kRule) return insertRule(text, line);
      text.appendLines(m_kind.section, {line});
    });
  }));
}

void SectionPage::editLine(int index, const QString& line) {
  push(new LineEditorPage(m_app, m_kind, line, [=, this](const QString& edited) {
    // The file may have been updated from its URL while the editor was open.
    const QStringList& lines = m_lines.peek();
    const qsizetype position = lines.value(index) == line ? index : lines.indexOf(line);
    m_document.edit([&](ConfigSections& text) {
      if (position < 0) return text.insertLine(m_kind.section, 0, edited);
      text.replaceLine(m_kind.section, position, edited);
    });
  }));
}

void SectionPage::removeLines(const QSet<int>& indexes) {
  QList<int> lastFirst = indexes.values();
  std::ranges::sort(lastFirst, std::greater());
  m_document.edit([&](ConfigSections& text) {
    for (const int index : lastFirst) text.removeLine(m_kind.section, index);
  });
  if (m_lines.peek().isEmpty()) m_editing.set(false);
}

}  // namespace kestrune::app
