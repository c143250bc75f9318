// The status window on a screen of twice the pixels (ctest starts it with QT_SCALE_FACTOR=2):
// the banner, the pictures of the state, the close mark and the tray icon are drawn for that
// screen, not drawn at 1x and blown up.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

#include <cstdlib>

#include "AppTestUtil.h"
#include "app/Animate.h"

namespace kovrax {
namespace {

// Aligned 2x2 blocks of device pixels that are not of one colour: a 1x picture blown up to 2x
// has none, a picture drawn at 2x has them along every slanted or curved edge.
int DetailBlocks(const QImage& image, QRect device) {
  int blocks = 0;
  for (int y = device.top() & ~1; y + 1 <= device.bottom(); y += 2)
    for (int x = device.left() & ~1; x + 1 <= device.right(); x += 2) {
      const QRgb a = image.pixel(x, y);
      blocks += image.pixel(x + 1, y) != a || image.pixel(x, y + 1) != a || image.pixel(x + 1, y + 1) != a;
    }
  return blocks;
}

QRect Device(QRect logical, int ratio) {
  return QRect(logical.topLeft() * ratio, logical.size() * ratio);
}

class PicturesAt2x : public test::FormTest {};

TEST_F(PicturesAt2x, DrawnForTheScreensPixels) {
  ASSERT_STREQ(std::getenv("QT_SCALE_FACTOR"), "2") << "run by ctest with QT_SCALE_FACTOR=2";
  ASSERT_EQ(qApp->devicePixelRatio(), 2.0);

  const QImage window = form->grab().toImage();
  ASSERT_EQ(window.devicePixelRatio(), 2.0);
  ASSERT_EQ(window.size(), form->size() * 2);

  // The metric itself must tell a blown-up picture: the banner drawn at 1x onto a 2x image.
  {
    QImage blown(QSize(120, 25) * 2, QImage::Format_ARGB32_Premultiplied);
    blown.fill(Qt::white);
    QImage one(QSize(120, 25), QImage::Format_ARGB32_Premultiplied);
    one.fill(Qt::transparent);
    {
      QPainter p(&one);
      QSvgRenderer(QStringLiteral(":/kovrax/banner.svg")).render(&p, QRectF(0, 0, 120, 25));
    }
    QPainter(&blown).drawImage(QRect(QPoint(0, 0), blown.size()), one);
    ASSERT_EQ(DetailBlocks(blown, blown.rect()), 0);
  }

  // The banner (inside the frame, left of the close mark) and the state's picture, frame by frame.
  EXPECT_GT(DetailBlocks(window, Device(QRect(1, 1, 100, 22), 2)), 20);
  TAnimate* animation = form->Animation();
  EXPECT_GT(DetailBlocks(window, Device(animation->geometry().adjusted(1, 1, -1, -1), 2)), 20);

  // The close mark's and the tray's icons hold pictures of twice the pixels.
  QAbstractButton* close = form->CloseButton();
  const QPixmap mark = close->icon().pixmap(close->iconSize(), 2.0);
  EXPECT_EQ(mark.devicePixelRatio(), 2.0);
  EXPECT_EQ(mark.size(), close->iconSize() * 2);
  ASSERT_NE(form->Tray(), nullptr);
  for (int logical : {16, 22, 24, 32}) {
    const QPixmap tray = form->Tray()->icon().pixmap(QSize(logical, logical), 2.0);
    EXPECT_EQ(tray.devicePixelRatio(), 2.0) << logical;
    EXPECT_EQ(tray.size(), QSize(logical, logical) * 2) << logical;
    EXPECT_GT(DetailBlocks(tray.toImage(), tray.rect()), 4) << logical;
  }
}

}  // namespace
}  // namespace kovrax
