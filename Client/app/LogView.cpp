/*
 * Shows the message log in a read-only window that stays on top. Each line gets a severity word
 * chosen by its colour before its translated text. SetLines rebuilds the text only when it has
 * changed.
 */
#include "app/LogView.h"

#include <QScrollBar>

#include "app/MessageLog.h"
#include "app/Translations.h"
#include "base/Codepage.h"

namespace kovrax {

// Any colour other than red, orange or green, black included, reads as a plain message.
QString SeverityWords(int colour) {
  switch (colour) {
    case ColourRed: return Tr("Napaka");
    case ColourOrange: return Tr("Opozorilo");
    case ColourGreen: return Tr("Uspeh");
    default: return Tr("Sporočilo");
  }
}

QString LogViewLine(const std::string& line) {
  const QString text = TrShown(QString::fromStdString(Cp1250ToUtf8(TMessageLog::TextOf(line))));
  return SeverityWords(TMessageLog::ColourOf(line)) + QStringLiteral(": ") + text;
}

TLogView::TLogView() : QPlainTextEdit(nullptr) {
  setWindowTitle(Tr("Dnevnik"));
  setAccessibleName(Tr("Dnevnik"));
  setReadOnly(true);
  // Read-only, yet the keys move a caret through it, so that a screen reader reads line by line.
  setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  resize(520, 300);
}

void TLogView::SetLines(const std::vector<std::string>& lines) {
  QStringList shown;
  for (const auto& line : lines) shown << LogViewLine(line);
  const QString text = shown.join(QLatin1Char('\n'));
  // When the text is unchanged, the caret and scroll position are left alone. A change replaces
  // everything and scrolls to the newest line at the bottom.
  if (text == toPlainText()) return;
  setPlainText(text);
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

}  // namespace kovrax
