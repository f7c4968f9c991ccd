// What a page shows in place of its content: a picture and a line when there is nothing, or an
// indicator while it loads.
#pragma once

#include <QWidget>

#include "app/ui_kit/live.h"

namespace kestrune::app {

enum class EmptyPicture { data, connection };

class EmptyStateView : public QWidget {
 public:
  explicit EmptyStateView(const QString& title, EmptyPicture picture = EmptyPicture::data);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  EmptyPicture m_picture;
};

// A body that shows `content`, except while `empty` or `loading` holds.
QWidget* withEmptyState(QWidget* content, EmptyStateView* emptyView, Flag empty,
                        Flag loading = false);

}  // namespace kestrune::app
