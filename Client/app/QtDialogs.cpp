/*
 * Provides the Qt dialogs in which the voter picks a signing certificate and enters a PIN,
 * together with a notice box and a window shown while a PIN pad is used. Certificates are first
 * turned into TCertRow texts through OpenSSL; each dialog then runs inside calls_.Call, and its
 * outcome is carried back out through captured locals. A process-wide accessibility update handler
 * masks text events from hidden-echo line edits before passing them on. It is installed once, when
 * the first PIN dialog is made.
 */
#include "app/QtDialogs.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/QtNotifySink.h"
#include "app/Translations.h"
#include "base/Messages.h"
#include "base/SslOwners.h"
#include "base/Text.h"

namespace kovrax {
namespace {

// Returns the first entry with the given nid, converted to UTF-8. A null name, an absent entry or
// a failed conversion gives an empty string. The buffer OpenSSL allocates is handed to
// OpenSslBytesPtr.
QString NameEntry(X509_NAME* name, int nid) {
  if (!name) return {};
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  const OpenSslBytesPtr owned(utf8);
  return QString::fromUtf8(reinterpret_cast<const char*>(owned.get()), len);
}

// Prints the whole name in RFC 2253 form into a memory BIO. ESC_MSB is cleared, so bytes above
// 0x7F are not escaped and the UTF-8 text comes through as written.
QString WholeName(X509_NAME* name) {
  if (!name) return {};
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return QString::fromUtf8(data, static_cast<int>(len));
}

// Common name, else organisation, else the whole name.
QString DisplayName(X509_NAME* name) {
  QString s = NameEntry(name, NID_commonName);
  if (s.isEmpty()) s = NameEntry(name, NID_organizationName);
  if (s.isEmpty()) s = WholeName(name);
  return s;
}

// Converts the certificate time from UTC to local time as "dd.MM.yyyy HH:mm". A null or unparsable
// time gives an empty string.
QString TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  const QDateTime utc(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), QTime(tm.tm_hour, tm.tm_min, tm.tm_sec),
                      Qt::UTC);
  return utc.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

// "0A1B2C" as "0A 1B 2C".
QString InPairs(const std::string& hex) {
  QStringList pairs;
  // An odd length leaves the last single character as a group of its own.
  for (size_t i = 0; i < hex.size(); i += 2) pairs << QString::fromLatin1(hex.substr(i, 2));
  return pairs.join(QLatin1Char(' '));
}

// OK and Cancel in the voter's language, wired to accept and reject.
QDialogButtonBox* AddOkCancel(QDialog* dialog, QBoxLayout* layout) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(Tr("V redu"));
  buttons->button(QDialogButtonBox::Cancel)->setText(Tr("Prekliči"));
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

QTreeWidget* NewCertList() {
  auto* list = new QTreeWidget;
  list->setRootIsDecorated(false);
  list->setAllColumnsShowFocus(true);
  list->setHeaderLabels(
      {Tr("Izdano za"), Tr("Izdajatelj"), Tr("Velja od"), Tr("Velja do"), Tr("Prstni odtis (SHA-1)"), Tr("Opomba")});
  list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  return list;
}

// Outside its validity: listed, greyed, with the reason, and not to be chosen.
void FillCertList(QTreeWidget* list, const std::vector<TCertRow>& rows) {
  list->clear();
  QTreeWidgetItem* first = nullptr;
  for (const auto& r : rows) {
    auto* item = new QTreeWidgetItem({r.Subject, r.Issuer, r.ValidFrom, r.ValidTo, r.Thumbprint, r.Invalid});
    item->setToolTip(0, r.SubjectDn);
    if (!r.Invalid.isEmpty()) {
      // A disabled row makes ChosenIndex return -1, so neither OK nor a double-click can pick it.
      item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
      for (int c = 0; c < item->columnCount(); ++c) item->setToolTip(c, r.Invalid);
    } else if (!first) {
      first = item;
    }
    list->addTopLevelItem(item);
  }
  // The first valid row becomes current, so OK is enabled at once. When every row is invalid,
  // nothing is current.
  if (first) list->setCurrentItem(first);
}

}  // namespace

QString AskedByText(const TBallotAsker& asker) {
  // Empty when neither origin nor host is known; AddAsker then adds no label.
  if (asker.PageOrigin.empty() && asker.ServerHost.empty()) return {};
  return TrFmtMsg(MsgAskedBy, {asker.PageOrigin, asker.ServerHost});
}

namespace {

// Bold, above everything else: the voter refuses a ballot from a site other than the expected one.
void AddAsker(QBoxLayout* layout, const TBallotAsker& asker) {
  const QString text = AskedByText(asker);
  if (text.isEmpty()) return;
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  // Plain text, so any markup in the origin or host is shown exactly as received.
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("font-weight: bold"));
  layout->addWidget(label);
}

}  // namespace

void MakeOwnerlessOnTop(QWidget* dialog) {
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  dialog->setWindowModality(Qt::ApplicationModal);
}

TCertRow DescribeCertificate(X509* cert, time_t now) {
  TCertRow row;
  if (!cert) return row;
  // A now of 0 means the current time; any other value is the moment the validity is checked
  // against.
  time_t at = now != 0 ? now : time(nullptr);
  // Not-yet-valid is tested first, so a certificate that fails both checks shows only that reason.
  if (X509_cmp_time(X509_get0_notBefore(cert), &at) > 0)
    row.Invalid = TrMsg(MsgCertNotYetValid);
  else if (X509_cmp_time(X509_get0_notAfter(cert), &at) < 0)
    row.Invalid = TrMsg(MsgCertExpired);
  row.Subject = DisplayName(X509_get_subject_name(cert));
  row.Issuer = DisplayName(X509_get_issuer_name(cert));
  row.SubjectDn = WholeName(X509_get_subject_name(cert));
  row.ValidFrom = TimeText(X509_get0_notBefore(cert));
  row.ValidTo = TimeText(X509_get0_notAfter(cert));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // SHA-1 over the certificate's DER encoding, as upper-case hex in pairs. If the digest fails,
  // the thumbprint stays empty.
  if (X509_digest(cert, EVP_sha1(), md, &mdLen) == 1) row.Thumbprint = InPairs(text::HexUpper({md, md + mdLen}));
  return row;
}

std::vector<TCertRow> DescribeCertificates(const std::vector<X509*>& certs) {
  std::vector<TCertRow> rows;
  rows.reserve(certs.size());
  // One row per certificate, in the same order, so a row index is also an index into certs.
  for (X509* c : certs) rows.push_back(DescribeCertificate(c));
  return rows;
}

TCertChooserDialog::TCertChooserDialog(const std::vector<TCertRow>& rows, const TBallotAsker& asker)
    : QDialog(nullptr) {
  setWindowTitle(Tr("Izbira digitalnega potrdila"));
  MakeOwnerlessOnTop(this);
  auto* layout = new QVBoxLayout(this);
  AddAsker(layout, asker);
  layout->addWidget(new QLabel(Tr("Izberite digitalno potrdilo, s katerim boste podpisali glasovnico:")));
  // Shown only while there are no rows; SetRows switches it on or off.
  waiting_ = new QLabel(TrMsg(MsgNoCertInsertCard));
  waiting_->setWordWrap(true);
  waiting_->setStyleSheet(QStringLiteral("font-weight: bold"));
  layout->addWidget(waiting_);
  list_ = NewCertList();
  layout->addWidget(list_);
  details_ = new QLabel;
  details_->setWordWrap(true);
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(details_);
  ok_ = AddOkCancel(this, layout)->button(QDialogButtonBox::Ok);
  connect(list_, &QTreeWidget::currentItemChanged, this, &TCertChooserDialog::Refresh);
  // A double-click on a greyed row leaves the dialog open.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (ChosenIndex() >= 0) accept();
  });
  SetRows(rows);
  resize(760, 300);
}

void TCertChooserDialog::SetRows(const std::vector<TCertRow>& rows) {
  // Keeps its own copy, because Refresh reads SubjectDn from it by the list's index.
  rows_ = rows;
  FillCertList(list_, rows_);
  waiting_->setVisible(rows_.empty());
  Refresh();
}

void TCertChooserDialog::Refresh() {
  const int i = ChosenIndex();
  details_->setText(i < 0 ? QString() : rows_[static_cast<size_t>(i)].SubjectDn);
  ok_->setEnabled(i >= 0);
}

// Top-level items are in row order, so the item's position is the row index. No current item, or a
// disabled one, gives -1.
int TCertChooserDialog::ChosenIndex() const {
  QTreeWidgetItem* item = list_->currentItem();
  if (!item || !(item->flags() & Qt::ItemIsEnabled)) return -1;
  return list_->indexOfTopLevelItem(item);
}

namespace {

PinRequest Request(const std::string& token, const std::string& cert, bool retry) {
  PinRequest r;
  r.TokenLabel = token;
  r.CertName = cert;
  r.Retry = retry;
  return r;
}

void AddWarning(QBoxLayout* layout, int message) {
  auto* warn = new QLabel(TrMsg(message));
  warn->setWordWrap(true);
  warn->setStyleSheet(QStringLiteral("color: #c00000; font-weight: bold"));
  layout->addWidget(warn);
}

void AddTokenAndCert(QBoxLayout* layout, const PinRequest& request, QFormLayout* form) {
  form->addRow(Tr("Žeton:"), new QLabel(QString::fromStdString(request.TokenLabel)));
  form->addRow(Tr("Potrdilo:"), new QLabel(QString::fromStdString(request.CertName)));
  layout->addLayout(form);
}

// The handler installed before ours, or null. Every event that is not masked goes on to it.
QAccessible::UpdateHandler gPreviousUpdateHandler = nullptr;

// Any line edit that does not echo normally counts: password and no-echo alike.
bool IsHiddenField(QObject* object) {
  auto* edit = qobject_cast<QLineEdit*>(object);
  return edit && edit->echoMode() != QLineEdit::Normal;
}

// One mark per character: a screen reader still tells that a key went in, and nothing else.
QString Masked(const QString& text) {
  // Uses the style's password character, or U+25CF when there is no style, once per character;
  // "1234" becomes four marks.
  const QChar mark(QApplication::style() ? QApplication::style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter)
                                         : 0x25CF);
  return QString(text.size(), mark);
}

template <typename Event, typename... Texts>
void Resend(QAccessibleEvent* original, int position, int cursor, const Texts&... texts) {
  // Carries the original position and cursor, so the listener learns where a change happened and
  // how long it was, but not the characters.
  Event masked(original->object(), position, Masked(texts)...);
  masked.setCursorPosition(cursor);
  // The bridge is reached only through updateAccessibility without a handler in the way; the
  // events come on the main thread, one at a time.
  if (gPreviousUpdateHandler) {
    gPreviousUpdateHandler(&masked);
    return;
  }
  // Without an earlier handler, ours is removed for this one call, so the event reaches Qt's own
  // handling instead of coming back here; it is then put back.
  QAccessible::UpdateHandler self = QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(&masked);
  QAccessible::installUpdateHandler(self);
}

// Qt's line edit puts the typed and removed characters into its text events even when it shows
// only marks, and the accessibility bridge hands them to every listener on the bus.
void MaskHiddenFieldText(QAccessibleEvent* event) {
  if (IsHiddenField(event->object())) {
    switch (event->type()) {
      case QAccessible::TextInserted: {
        auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
        Resend<QAccessibleTextInsertEvent>(event, e->changePosition(), e->cursorPosition(), e->textInserted());
        return;
      }
      case QAccessible::TextRemoved: {
        auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
        Resend<QAccessibleTextRemoveEvent>(event, e->changePosition(), e->cursorPosition(), e->textRemoved());
        return;
      }
      case QAccessible::TextUpdated: {
        auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
        Resend<QAccessibleTextUpdateEvent>(event, e->changePosition(), e->cursorPosition(), e->textRemoved(),
                                           e->textInserted());
        return;
      }
      // A value change on a hidden field is dropped entirely, not masked.
      case QAccessible::ValueChanged: return;  // the value is the text itself
      default: break;
    }
  }
  if (gPreviousUpdateHandler) {
    gPreviousUpdateHandler(event);
    return;
  }
  QAccessible::UpdateHandler self = QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(self);
}

}  // namespace

// Installs the handler once per process; the call each later PIN dialog makes does nothing.
void KeepHiddenFieldsOffTheAccessibilityBus() {
  static std::once_flag once;
  std::call_once(once, [] { gPreviousUpdateHandler = QAccessible::installUpdateHandler(&MaskHiddenFieldText); });
}

TPinDialog::TPinDialog(const PinRequest& request) : QDialog(nullptr) {
  KeepHiddenFieldsOffTheAccessibilityBus();
  setWindowTitle(TrMsg(MsgPinTitle));
  MakeOwnerlessOnTop(this);
  auto* layout = new QVBoxLayout(this);
  AddAsker(layout, request.Asker);
  // The wrong-PIN line can appear together with one count warning; a final try takes precedence
  // over a low count.
  if (request.Retry) AddWarning(layout, MsgPinWrong);
  if (request.FinalTry)
    AddWarning(layout, MsgPinFinalTry);
  else if (request.CountLow)
    AddWarning(layout, MsgPinCountLow);
  auto* form = new QFormLayout;
  AddTokenAndCert(layout, request, form);
  edit_ = new QLineEdit;
  edit_->setEchoMode(QLineEdit::Password);
  // Keeps the PIN out of input-method prediction and suggestions.
  edit_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  form->addRow(QStringLiteral("PIN:"), edit_);
  AddOkCancel(this, layout);
  edit_->setFocus();
}

// The PIN leaves the field as UTF-8 in out; an empty field leaves out untouched. After the copy,
// both temporary buffers are overwritten with OPENSSL_cleanse.
void TakePin(QLineEdit* edit, std::optional<std::string>& out) {
  QString text = edit->text();
  // setText drops the edit's share of the buffer and its undo history, so that the wipe below
  // reaches the one buffer that held what was typed instead of a detached copy of it.
  edit->setText(QString());
  QByteArray utf8 = text.toUtf8();
  if (!utf8.isEmpty()) out.emplace(utf8.constData(), static_cast<size_t>(utf8.size()));
  OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
  OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
}

// Has no field and no buttons: the PIN goes in on the reader, and the window stays until
// PinPadDone destroys it.
TPinPadWindow::TPinPadWindow(const PinRequest& request) : QDialog(nullptr) {
  setWindowTitle(TrMsg(MsgPinTitle));
  MakeOwnerlessOnTop(this);
  auto* layout = new QVBoxLayout(this);
  AddAsker(layout, request.Asker);
  auto* text = new QLabel(TrMsg(MsgPinOnReader));
  text->setStyleSheet(QStringLiteral("font-weight: bold"));
  layout->addWidget(text);
  AddTokenAndCert(layout, request, new QFormLayout);
}

// Passes an empty asker, so no "asked by" line appears.
int QtCertChooser::Choose(const std::vector<X509*>& candidates) { return ChooseFor(candidates, {}); }

int QtCertChooser::ChooseWaiting(const std::vector<X509*>& candidates, ICandidateSource& more) {
  return ChooseWaitingFor(candidates, more, {});
}

int QtCertChooser::ChooseFor(const std::vector<X509*>& candidates, const TBallotAsker& asker) {
  // The rows are built before the call, outside the dialog's code.
  const std::vector<TCertRow> rows = DescribeCertificates(candidates);
  int chosen = -1;
  calls_.Call(
      [&] {
        TCertChooserDialog dialog(rows, asker);
        // Cancel or close leaves -1. Otherwise the row index is also the candidate's index, since
        // the rows keep the candidates' order.
        if (dialog.exec() == QDialog::Accepted) chosen = dialog.ChosenIndex();
      },
      true);
  return chosen;
}

// The dialog opens empty and says so; a watcher asks the source again whenever a token comes,
// and hands the rows to the dialog, until the first candidates are offered (the index refers to
// them) or the voter closes the dialog.
int QtCertChooser::ChooseWaitingFor(const std::vector<X509*>& candidates, ICandidateSource& more,
                                    const TBallotAsker& asker) {
  // When candidates are already present, the plain chooser is used and no watcher is started.
  if (!candidates.empty()) return ChooseFor(candidates, asker);
  int chosen = -1;
  calls_.Call(
      [&] {
        TCertChooserDialog dialog({}, asker);
        std::atomic<bool> stop{false};
        // Checks stop between waits of at most 250 ms. It ends after the first non-empty rows are
        // posted, so the index returned refers to exactly those candidates.
        std::thread watcher([&] {
          while (!stop) {
            if (!more.WaitForTokens(std::chrono::milliseconds(250)) || stop) continue;
            const std::vector<TCertRow> rows = DescribeCertificates(more.Candidates());
            QMetaObject::invokeMethod(
                &dialog, [&dialog, rows] { dialog.SetRows(rows); }, Qt::QueuedConnection);
            if (!rows.empty()) break;
          }
        });
        const bool accepted = dialog.exec() == QDialog::Accepted;
        // stop is set only after exec returns. The join then waits out the watcher's current wait
        // before the dialog, which the watcher refers to, goes away.
        stop = true;
        watcher.join();
        // The index refers to the rows last handed to the dialog, which came from
        // more.Candidates(); candidates itself was empty.
        if (accepted) chosen = dialog.ChosenIndex();
      },
      true);
  return chosen;
}

QtPinPrompt::QtPinPrompt(TMainThreadCalls& calls) : calls_(calls) {}

QtPinPrompt::~QtPinPrompt() = default;

std::optional<std::string> QtPinPrompt::AskPin(const std::string& tokenLabel, const std::string& certName, bool retry) {
  return AskPinFor(Request(tokenLabel, certName, retry));
}

std::optional<std::string> QtPinPrompt::AskPinFor(const PinRequest& request) {
  std::optional<std::string> pin;
  calls_.Call(
      [&] {
        TPinDialog dialog(request);
        const bool accepted = dialog.exec() == QDialog::Accepted;
        TakePin(dialog.PinEdit(), pin);  // also when cancelled: the field is emptied either way
        // A cancelled dialog returns no PIN: whatever was typed is wiped and dropped.
        if (!accepted && pin) {
          OPENSSL_cleanse(pin->data(), pin->size());
          pin.reset();
        }
      },
      true);
  return pin;
}

void QtPinPrompt::PinLocked(const PinRequest& request) {
  calls_.Call(
      [&] {
        QMessageBox box(QMessageBox::Warning, TrMsg(MsgPinTitle), TrFmtMsg(MsgPinLocked, {request.TokenLabel}),
                        QMessageBox::Ok);
        MakeOwnerlessOnTop(&box);
        box.exec();
      },
      true);
}

void QtPinPrompt::PinPadWaiting(const PinRequest& request) {
  calls_.Call(
      [&] {
        // Kept in pinPad_ and shown without exec, so the call returns while the voter uses the
        // reader.
        pinPad_ = std::make_unique<TPinPadWindow>(request);
        pinPad_->show();
      },
      true);
}

void QtPinPrompt::PinPadDone() {
  // Resetting pinPad_ destroys the window; if none is open, nothing happens.
  calls_.Call([&] { pinPad_.reset(); }, false);
}

void QtNoticeBox::Notice(const std::string& caption, const std::string& text) {
  calls_.Call(
      [&] {
        // Caption and text are both passed through TrShown before they are shown.
        QMessageBox box(QMessageBox::Information, TrShown(QString::fromStdString(caption)),
                        TrShown(QString::fromStdString(text)), QMessageBox::Ok);
        MakeOwnerlessOnTop(&box);
        box.exec();
      },
      true);
}

}  // namespace kovrax
