// The voter's dialogs: certificate chooser, PIN entry and the "Obvestilo" notices. The worker
// calls them on its own thread; each runs modally on the main thread while the worker waits.
#pragma once
#include <QDialog>
#include <QString>

#include <ctime>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Dialogs.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace kovrax {

class TMainThreadCalls;

// What the chooser shows of one certificate.
struct TCertRow {
  QString Subject;
  QString Issuer;
  QString ValidFrom;
  QString ValidTo;
  QString Thumbprint;  // SHA-1, upper-case hexadecimal in pairs
  QString SubjectDn;   // the whole name, for the details line
  QString Invalid;     // why it cannot be chosen now (not yet valid, expired); empty when it can
};
// now: the moment validity is judged at (seconds since the epoch; 0: the current time).
TCertRow DescribeCertificate(X509* cert, time_t now = 0);
std::vector<TCertRow> DescribeCertificates(const std::vector<X509*>& certs);

class TCertChooserDialog : public QDialog {
  Q_OBJECT
 public:
  // asker: who asks for the signature, shown above the list when known.
  explicit TCertChooserDialog(const std::vector<TCertRow>& rows, const TBallotAsker& asker = {});
  // The row chosen, or -1 (none, or one outside its validity).
  int ChosenIndex() const;
  QTreeWidget* List() { return list_; }
  QPushButton* OkButton() { return ok_; }
  // Without rows the dialog says that no certificate is offered, and waits for a card.
  void SetRows(const std::vector<TCertRow>& rows);
  QLabel* Waiting() { return waiting_; }

 private:
  void Refresh();
  std::vector<TCertRow> rows_;
  QTreeWidget* list_;
  QLabel* waiting_;
  QLabel* details_;
  QPushButton* ok_;
};

class TPinDialog : public QDialog {
  Q_OBJECT
 public:
  // With the token's warnings: few tries left, or the final one.
  explicit TPinDialog(const PinRequest& request);
  QLineEdit* PinEdit() { return edit_; }

 private:
  QLineEdit* edit_;
};

// Text events of fields that hide what is typed carry marks instead of the characters (the
// field keeps its name and role). Installed by the first PIN dialog; idempotent.
void KeepHiddenFieldsOffTheAccessibilityBus();

// The PIN as typed, UTF-8, into out; the line edit is left empty without undo history, and the
// QString and QByteArray copies made on the way are wiped.
void TakePin(QLineEdit* edit, std::optional<std::string>& out);

// "Enter the PIN on the reader": no field to type in, shown while the token waits for its pad.
class TPinPadWindow : public QDialog {
  Q_OBJECT
 public:
  explicit TPinPadWindow(const PinRequest& request);
};

class QtCertChooser : public ICertChooser {
 public:
  explicit QtCertChooser(TMainThreadCalls& calls) : calls_(calls) {}
  int Choose(const std::vector<X509*>& candidates) override;
  int ChooseWaiting(const std::vector<X509*>& candidates, ICandidateSource& more) override;
  int ChooseFor(const std::vector<X509*>& candidates, const TBallotAsker& asker) override;
  int ChooseWaitingFor(const std::vector<X509*>& candidates, ICandidateSource& more,
                       const TBallotAsker& asker) override;

 private:
  TMainThreadCalls& calls_;
};

class QtPinPrompt : public IPinPrompt {
 public:
  explicit QtPinPrompt(TMainThreadCalls& calls);
  ~QtPinPrompt() override;
  std::optional<std::string> AskPinFor(const PinRequest& request) override;
  void PinLocked(const PinRequest& request) override;
  void PinPadWaiting(const PinRequest& request) override;
  void PinPadDone() override;
  // The PIN pad window while it is open (main thread).
  TPinPadWindow* PinPad() { return pinPad_.get(); }

 private:
  TMainThreadCalls& calls_;
  std::unique_ptr<TPinPadWindow> pinPad_;  // lives on the main thread
};

class QtNoticeBox : public INoticeBox {
 public:
  explicit QtNoticeBox(TMainThreadCalls& calls) : calls_(calls) {}
  void Notice(const std::string& caption, const std::string& text) override;

 private:
  TMainThreadCalls& calls_;
};

// "Podpis zahteva stran ... za strežnik ..." for a known asker; empty outside a ballot.
QString AskedByText(const TBallotAsker& asker);

// Modal dialogs of the shell open without an owner and stay above other windows.
void MakeOwnerlessOnTop(QWidget* dialog);

}  // namespace kovrax
