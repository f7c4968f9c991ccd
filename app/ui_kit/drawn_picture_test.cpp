#include "app/ui_kit/drawn_picture.h"

#include <gtest/gtest.h>

namespace kestrune::app {
namespace {

TEST(DrawnPicture, ComesAtTheSizeAskedFromTheSizesMade) {
  for (const int pixels : {12, 22, 44, 64, 100}) {
    const QImage icon = drawnPicture(":/icons/add", pixels);
    EXPECT_EQ(icon.size(), QSize(pixels, pixels));
    // The middle of the cross is covered, a corner is not.
    EXPECT_GT(qAlpha(icon.pixel(pixels / 2, pixels / 2)), 120) << pixels;
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << pixels;
  }
  EXPECT_FALSE(hasDrawnPicture(":/icons/nothing"));
  EXPECT_TRUE(drawnPicture(":/icons/nothing", 24).isNull());
}

// Inside its shapes a drawing kept in parts shows exactly the colours it was given, one for each
// placeholder it uses, and no others.
TEST(DrawnPicture, PaintsItsPartsInTheColoursGiven) {
  const QColor colors[] = {Qt::red, Qt::green, Qt::blue, Qt::darkGray};
  const QImage picture = drawnPicture(":/pictures/connection", 400, colors);
  ASSERT_EQ(picture.size(), QSize(400, 400));
  QMap<QRgb, int> opaque;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (qAlpha(picture.pixel(x, y)) == 255) ++opaque[picture.pixel(x, y)];
    }
  }
  // The connection has no container colour of its own.
  for (const QColor& color : {colors[1], colors[2], colors[3]}) {
    EXPECT_GT(opaque.value(color.rgb()), 100) << color.name().toStdString();
  }
  EXPECT_EQ(opaque.value(colors[0].rgb()), 0);
}

}  // namespace
}  // namespace kestrune::app
