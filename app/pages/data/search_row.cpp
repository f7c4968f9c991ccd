/*
 * Combines a search field, its cancel button and a list in one frame, with a dimming layer that
 * can cover the list. Focusing the field sets m_searching, which shows the cancel button and,
 * while the query is blank, the layer. Pressing the button or the layer runs the same cancel step,
 * which empties the query and ends the search.
 */
#include "app/pages/data/search_row.h"

#include <QApplication>
#include <QGridLayout>
#include <QPainter>

#include "app/l10n/app_strings.h"
#include "app/ui_kit/card.h"
#include "app/ui_kit/ui_kit.h"

namespace kestrune::app {
namespace {

class DimmingLayer : public Pressable {
 public:
  using Pressable::Pressable;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), withOpacity(Qt::black, 0.3));
  }
};

class SearchFrame : public QWidget {
 public:
  SearchFrame(const QString& key, const Binding<QString>& query, QWidget* list) {
    auto* field = new AppTextField(key + "_field", query,
                                   {.placeholder = AppStrings::search(), .maxLength = 256});
    // The focus that a page hands to its first control must not start a search.
    field->setFocusPolicy(Qt::ClickFocus);
    // Reacts to gaining focus alone. Losing it leaves m_searching set, so the search stays open
    // while the user works in the list.
    connect(qApp, &QApplication::focusChanged, this, [this, field](QWidget*, QWidget* focused) {
      if (focused == field) m_searching.set(true);
    });
    // Ends the search in full: the query goes, the field gives up focus, and the flag drops last.
    // The query is captured by value because the lambda runs long after the constructor's
    // parameters are gone.
    const auto cancel = [this, field, query] {
      query.set({});
      field->clearFocus();
      m_searching.set(false);
    };

    auto* box = new Card(ColorKey::searchFieldBackground, 9);
    box->setFixedHeight(36);
    auto* inBox = new QHBoxLayout(box);
    inBox->setContentsMargins(8, 0, 4, 0);
    inBox->setSpacing(4);
    inBox->addWidget(new AppIcon(Icon::search, 16, kSecondaryGrey));
    inBox->addWidget(field, 1);
    // Empties the text but leaves m_searching set, so the list is dimmed again and the search goes
    // on.
    auto* clear = new PlainButton(key + "_clear", Icon::close, [query] { query.set({}); });
    inBox->addWidget(clear);
    clear->iconSize(13).color(kSecondaryGrey).tooltip(AppStrings::clear()).visibleWhen([query] {
      return !query.get().isEmpty();
    });

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins({});
    grid->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 10, 16, 8);
    row->setSpacing(6);
    grid->addLayout(row, 0, 0);
    row->addWidget(box, 1);
    auto* button = new PlainButton(key + "_cancel", AppStrings::cancel(), cancel);
    row->addWidget(button);
    button->visibleWhen(m_searching);

    auto* dim = new DimmingLayer(key + "_dim", cancel);
    grid->addWidget(list, 1, 0);
    // Shares the grid cell with the list. It has to be added after it, as later siblings are drawn
    // on top and receive the clicks.
    grid->addWidget(dim, 1, 0);
    grid->setRowStretch(1, 1);
    // Spaces alone count as nothing typed here, although they already make the clear button
    // visible.
    showWhen(dim, [this, query] { return m_searching.get() && query.get().trimmed().isEmpty(); });
  }

 private:
  Observable<bool> m_searching;
};

}  // namespace

QWidget* withSearchRow(const QString& key, Binding<QString> query, QWidget* list) {
  return new SearchFrame(key, query, list);
}

}  // namespace kestrune::app
