/*
 * Draws five looping status clips with QPainter and steps through their frames on a timer. Each
 * timer tick advances frame_ modulo the clip's frame count and repaints. Open changes the clip and
 * rewinds it, and SetActive starts or stops the timer. paintEvent and the static DrawFrame both go
 * through the same per-clip functions, which take only a frame number and a size, so a still of
 * any frame can be drawn without the widget.
 */
#include "window/Animate.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kovrax {
namespace {

// Frame period in milliseconds: an 8-frame clip loops in 880 ms and an 11-frame clip in 1210 ms.
constexpr int kFrameMs = 110;
const QColor kBlue(0x2f, 0x6f, 0xb5);
const QColor kDarkBlue(0x14, 0x3f, 0x73);
const QColor kGreen(0x1f, 0x9d, 0x3a);
const QColor kRed(0xd0, 0x21, 0x21);
const QColor kGrey(0x80, 0x80, 0x80);

void DrawComputer(QPainter& p, int x, int y) {
  p.setPen(QPen(kDarkBlue, 1));
  p.setBrush(QColor(0xe8, 0xf0, 0xfa));
  p.drawRoundedRect(QRectF(x + 0.5, y + 0.5, 20, 14), 2, 2);
  p.setBrush(kBlue);
  p.drawRect(QRectF(x + 3.5, y + 3.5, 14, 8));
  p.setBrush(kDarkBlue);
  p.drawRect(QRectF(x + 8.5, y + 15.5, 4, 2));
  p.drawRect(QRectF(x + 4.5, y + 17.5, 12, 2));
}

void DrawServer(QPainter& p, int x, int y) {
  p.setPen(QPen(kDarkBlue, 1));
  for (int i = 0; i < 3; ++i) {
    p.setBrush(QColor(0xd9, 0xe3, 0xef));
    p.drawRect(QRectF(x + 0.5, y + 0.5 + i * 7, 18, 6));
    p.setBrush(kGreen);
    p.drawEllipse(QPointF(x + 15, y + 3.5 + i * 7), 1.3, 1.3);
  }
}

void DrawLock(QPainter& p, QPointF c) {
  p.setPen(QPen(kDarkBlue, 1.5));
  p.setBrush(Qt::NoBrush);
  // Qt measures arc angles in sixteenths of a degree, so 0 to 180*16 is the upper half circle that
  // forms the shackle.
  p.drawArc(QRectF(c.x() - 3.5, c.y() - 8, 7, 8), 0, 180 * 16);
  p.drawLine(QPointF(c.x() - 3.5, c.y() - 4), QPointF(c.x() - 3.5, c.y() - 2));
  p.drawLine(QPointF(c.x() + 3.5, c.y() - 4), QPointF(c.x() + 3.5, c.y() - 2));
  p.setPen(QPen(kDarkBlue, 1));
  p.setBrush(QColor(0xff, 0xd2, 0x3f));
  p.drawRoundedRect(QRectF(c.x() - 5, c.y() - 2, 10, 8), 1.5, 1.5);
}

void Listening(QPainter& p, int f, QSize s) {
  const int y = (s.height() - 20) / 2;
  DrawComputer(p, 14, y);
  // Waves going out of the computer: it waits for the browser.
  const QPointF c(36, s.height() / 2.0);
  for (int i = 0; i < 3; ++i) {
    // Each wave lags the one inside it by two frames, and the +8 keeps the value non-negative. For
    // example, f=1 and i=2 give (1+8-4)%8=5.
    const int phase = (f + 8 - i * 2) % 8;
    // Phases 0 to 5 fade from 255 to 55 in steps of 40, and phases 6 and 7 hold a faint 20.
    const int alpha = phase < 6 ? 255 - phase * 40 : 20;
    p.setPen(QPen(QColor(kBlue.red(), kBlue.green(), kBlue.blue(), alpha), 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const double r = 5 + i * 6;
    // Spans -50 to +50 degrees, the side facing right, at radii 5, 11 and 17.
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), -50 * 16, 100 * 16);
  }
}

// The computer on the left, the server on the right; the height of the line between them.
double DrawBothEnds(QPainter& p, QSize s) {
  const int y = (s.height() - 20) / 2;
  DrawComputer(p, 2, y);
  DrawServer(p, 61, y);
  return s.height() / 2.0;
}

void Connecting(QPainter& p, int f, QSize s) {
  const double cy = DrawBothEnds(p, s);
  p.setPen(QPen(kGrey, 1, Qt::DotLine));
  p.drawLine(QPointF(24, cy), QPointF(58, cy));
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 3; ++i) {
    // The dots wrap within 33 pixels starting at x 25 and are spaced 11 apart. For example, f=10
    // and i=1 give fmod(41,33)=8, so x=33.
    const double x = 25 + std::fmod(f * 3.0 + i * 11.0, 33.0);
    p.setBrush(kBlue);
    p.drawEllipse(QPointF(x, cy), 2.2, 2.2);
  }
}

void Connected(QPainter& p, int f, QSize s) {
  const double cy = DrawBothEnds(p, s);
  p.setPen(QPen(kGreen, 2));
  p.drawLine(QPointF(24, cy), QPointF(58, cy));
  // Data going back and forth under the lock.
  p.setPen(Qt::NoPen);
  p.setBrush(kDarkBlue);
  // One dot travels right below the line while the other mirrors it leftwards above the line.
  const double t = std::fmod(f * 3.0, 33.0);
  p.drawEllipse(QPointF(25 + t, cy + 4.5), 1.6, 1.6);
  p.drawEllipse(QPointF(58 - t, cy - 4.5), 1.6, 1.6);
  DrawLock(p, QPointF(41, cy - 1));
}

void Ok(QPainter& p, int f, QSize s) {
  const QPointF c(s.width() / 2.0, s.height() / 2.0);
  // The ring grows by 0.9 per frame from 12, while its alpha falls from 200 to 25 at frame 7.
  const double ring = 12 + (f % 8) * 0.9;
  p.setPen(QPen(QColor(kGreen.red(), kGreen.green(), kGreen.blue(), 200 - (f % 8) * 25), 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, ring, ring);
  p.setPen(Qt::NoPen);
  p.setBrush(kGreen);
  p.drawEllipse(c, 11, 11);
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath tick;
  tick.moveTo(c + QPointF(-5.5, 0.5));
  tick.lineTo(c + QPointF(-1.5, 4.5));
  tick.lineTo(c + QPointF(5.5, -4));
  p.setBrush(Qt::NoBrush);
  p.drawPath(tick);
}

void Error(QPainter& p, int f, QSize s) {
  const QPointF c(s.width() / 2.0, s.height() / 2.0);
  // Frames 6 and 7 of every 8 use a lighter red, which makes the disc blink.
  const bool dim = (f % 8) >= 6;
  p.setPen(Qt::NoPen);
  p.setBrush(dim ? QColor(0xe0, 0x70, 0x70) : kRed);
  p.drawEllipse(c, 11, 11);
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(c + QPointF(-4.5, -4.5), c + QPointF(4.5, 4.5));
  p.drawLine(c + QPointF(4.5, -4.5), c + QPointF(-4.5, 4.5));
}

}  // namespace

TAnimate::TAnimate(QWidget* parent) : QWidget(parent) {
  timer_.setInterval(kFrameMs);
  connect(&timer_, &QTimer::timeout, this, [this] {
    const int n = FrameCount(name_);
    // An unknown clip has 0 frames, so frame_ stays 0 instead of dividing by zero.
    frame_ = n > 0 ? (frame_ + 1) % n : 0;
    update();
  });
}

void TAnimate::Open(const QString& name) {
  name_ = name;
  // The old index can exceed the new clip's length, which is 8 frames after an 11-frame clip.
  frame_ = 0;
  update();
}

void TAnimate::SetActive(bool active) {
  if (active) {
    // QTimer::start on a running timer would restart its interval.
    if (!timer_.isActive()) timer_.start();
  } else {
    timer_.stop();
  }
}

int TAnimate::FrameCount(const QString& clip) {
  if (clip == kClipListening || clip == kClipOk || clip == kClipError) return 8;
  if (clip == kClipConnecting || clip == kClipConnected) return 11;
  return 0;
}

void TAnimate::DrawFrame(QPainter& p, const QString& clip, int frame, QSize size) {
  // save and restore keep the antialiasing hint and the clip's pens and brushes out of the
  // caller's painter.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  if (clip == kClipListening)
    Listening(p, frame, size);
  else if (clip == kClipConnecting)
    Connecting(p, frame, size);
  else if (clip == kClipConnected)
    Connected(p, frame, size);
  else if (clip == kClipOk)
    Ok(p, frame, size);
  else if (clip == kClipError)
    Error(p, frame, size);
  p.restore();
}

void TAnimate::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DrawFrame(p, name_, frame_, size());
}

}  // namespace kovrax
