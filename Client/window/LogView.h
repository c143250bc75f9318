// The log as a screen reader and a keyboard reach it: a read-only text view, each line led by its
// severity in words ("Napaka: ..."), opened from the status window's keys and the tray menu.
#pragma once
#include <QPlainTextEdit>
#include <QString>

#include <string>
#include <vector>

namespace kovrax {

// The severity of a log colour, in the voter's language.
QString SeverityWords(int colour);
// One published log line ("%12d%s", code page 1250) as the view shows it.
QString LogViewLine(const std::string& line);

class TLogView : public QPlainTextEdit {
  Q_OBJECT
 public:
  TLogView();
  // Shows the lines, the newest in view; unchanged lines leave the reader's place alone.
  void SetLines(const std::vector<std::string>& lines);
};

}  // namespace kovrax
