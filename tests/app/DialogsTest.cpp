// The voter's dialogs, asked for from a worker thread while the main thread keeps running.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <future>
#include <thread>

#include "AppTestUtil.h"
#include "window/QtDialogs.h"
#include "base/Messages.h"
#include "support/TestPki.h"

namespace kovrax {
namespace {

using test::PumpUntil;

// Acts on the first modal dialog that appears; runs inside its own event loop.
class DialogDriver {
 public:
  // Polls every 5 ms for a modal widget. The timer fires only while the main thread runs an event
  // loop, which is either the dialog's own loop or the processEvents call in RunOnWorker. Acting
  // inside that loop is what lets accept or reject end the dialog and release the worker that
  // asked for it.
  explicit DialogDriver(std::function<void(QWidget*)> act) : act_(std::move(act)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (QWidget* w = QApplication::activeModalWidget()) {
        // Stopped before act_ runs, so a later tick cannot act a second time on the same dialog or
        // on one that act_ itself opens.
        timer_.stop();
        seen = w;
        act_(w);
      }
    });
    timer_.start();
  }
  // The widget that act_ was given, or null when no modal dialog ever appeared; several tests
  // check it to prove that a dialog was really shown.
  QWidget* seen = nullptr;

 private:
  std::function<void(QWidget*)> act_;
  QTimer timer_;
};

// Runs fn on a separate thread through std::async while the main thread keeps handling events, so
// dialogs the worker asks for through TMainThreadCalls can be shown and answered on the main
// thread. If the limit passes, the EXPECT fails but fut.get() still waits for the worker to
// return.
template <typename T>
T RunOnWorker(std::function<T()> fn, int limitMs = 20000) {
  auto fut = std::async(std::launch::async, std::move(fn));
  EXPECT_TRUE(PumpUntil(
      [&] {
        // PumpUntil on its own sends only posted events; processEvents here also runs timers,
        // which DialogDriver's polling needs.
        QCoreApplication::processEvents();
        return fut.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
      },
      limitMs));
  return fut.get();
}

// One root CA and two voter certificates ("Janez Novak", "Marija Horvat") are made once for the
// whole suite and shared by every test; only calls is new for each test.
class Dialogs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new test::Authority(test::MakeRootCa("Test Root CA", "Test"));
    for (const char* cn : {"Janez Novak", "Marija Horvat"}) {
      auto key = test::MakeEcKey();
      test::CertSpec spec;
      spec.cn = cn;
      spec.o = "Volivci";
      certs.push_back(test::IssueCert(spec, key.get(), ca->cert.get(), ca->key.get()));
    }
  }
  // The certificates are released first and the CA after them; the tests call both functions
  // exactly once each.
  static void TearDownTestSuite() {
    certs.clear();
    delete ca;
  }
  // Borrowed pointers into certs, valid until TearDownTestSuite; the chooser's index refers to
  // this order.
  static std::vector<X509*> Candidates() {
    std::vector<X509*> v;
    for (auto& c : certs) v.push_back(c.get());
    return v;
  }

  // A fresh instance per test, so the closing state set by BeginClosing in one test does not reach
  // the others.
  TMainThreadCalls calls;
  static test::Authority* ca;
  static std::vector<test::CertPtr> certs;
};
test::Authority* Dialogs::ca = nullptr;
std::vector<test::CertPtr> Dialogs::certs;

TEST_F(Dialogs, DescribeCertificate_SubjectIssuerThumbprint) {
  const TCertRow row = DescribeCertificate(certs[0].get());
  EXPECT_EQ(row.Subject, QStringLiteral("Janez Novak"));
  EXPECT_EQ(row.Issuer, QStringLiteral("Test Root CA"));
  EXPECT_FALSE(row.ValidFrom.isEmpty());
  EXPECT_FALSE(row.ValidTo.isEmpty());
  // The displayed thumbprint is grouped with spaces; they are removed before it is compared with
  // the helper's SHA-1 hex of the same certificate.
  QString hex = row.Thumbprint;
  hex.remove(QLatin1Char(' '));
  EXPECT_EQ(hex.toStdString(), test::Sha1Hex(certs[0].get(), true));
}

// The chooser is called from a worker thread, and its dialog must be modal, have no parent and
// stay on top.
TEST_F(Dialogs, Chooser_FromWorker_ReturnsRowPickedInModalOwnerlessDialog) {
  QtCertChooser chooser(calls);
  DialogDriver driver([](QWidget* w) {
    auto* d = qobject_cast<TCertChooserDialog*>(w);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->List()->topLevelItemCount(), 2);
    EXPECT_EQ(d->parentWidget(), nullptr);
    EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(d->List()->topLevelItem(1)->text(0), QStringLiteral("Marija Horvat"));
    d->List()->setCurrentItem(d->List()->topLevelItem(1));
    d->accept();
  });
  // Row 1 ("Marija Horvat") was selected in the dialog, so the chooser returns 1, the position in
  // Candidates().
  const int chosen = RunOnWorker<int>([&] { return chooser.Choose(Candidates()); });
  EXPECT_EQ(chosen, 1);
  EXPECT_NE(driver.seen, nullptr);
}

// Outside their validity: listed with the reason, greyed, never chosen; the first valid one is
// preselected.
TEST_F(Dialogs, Chooser_CertificatesOutsideValidityGreyedWithReason) {
  auto key = test::MakeEcKey();
  test::CertSpec spec;
  spec.cn = "Stari Novak";
  // The offsets are in seconds from issue time: the first certificate ran from 3 days to 1 day
  // ago, and the second starts in 1 day and ends in 2.
  spec.notBeforeOffset = -3 * 24 * 3600;
  spec.notAfterOffset = -24 * 3600;
  test::CertPtr expired = test::IssueCert(spec, key.get(), ca->cert.get(), ca->key.get());
  spec.cn = "Bodoči Novak";
  spec.notBeforeOffset = 24 * 3600;
  spec.notAfterOffset = 48 * 3600;
  test::CertPtr future = test::IssueCert(spec, key.get(), ca->cert.get(), ca->key.get());

  // Ordered expired, valid, future, so the one valid row is index 1 and must be preselected.
  const std::vector<TCertRow> rows = DescribeCertificates({expired.get(), certs[0].get(), future.get()});
  EXPECT_EQ(rows[0].Invalid.toStdString(), LoadStr(MsgCertExpired));
  EXPECT_TRUE(rows[1].Invalid.isEmpty());
  EXPECT_EQ(rows[2].Invalid.toStdString(), LoadStr(MsgCertNotYetValid));

  TCertChooserDialog dialog(rows);
  EXPECT_EQ(dialog.ChosenIndex(), 1);
  EXPECT_TRUE(dialog.OkButton()->isEnabled());
  EXPECT_FALSE(dialog.Waiting()->isVisibleTo(&dialog));
  for (int i : {0, 2}) {
    QTreeWidgetItem* item = dialog.List()->topLevelItem(i);
    EXPECT_FALSE(item->flags() & Qt::ItemIsEnabled);
    EXPECT_EQ(item->text(5), rows[static_cast<size_t>(i)].Invalid);
    // Trying to select a disabled row is refused, so the valid row stays the choice.
    dialog.List()->setCurrentItem(item);  // refused: the valid one stays the choice
    EXPECT_EQ(dialog.ChosenIndex(), 1);
  }
  // Down from row 1 would land on the disabled row 2; the choice still stays at 1.
  QTest::keyClick(dialog.List(), Qt::Key_Down);  // the keys pass over them too
  EXPECT_EQ(dialog.ChosenIndex(), 1);
  // With no valid row, nothing is preselected (-1) and OK stays disabled.
  TCertChooserDialog onlyExpired(DescribeCertificates({expired.get()}));
  EXPECT_EQ(onlyExpired.ChosenIndex(), -1);
  EXPECT_FALSE(onlyExpired.OkButton()->isEnabled());
}

// Tokens that come while the empty chooser waits, for the tests.
class ScriptedSource : public ICandidateSource {
 public:
  explicit ScriptedSource(std::vector<X509*> later) : later_(std::move(later)) {}
  // Each wait sleeps at most 20 ms and then reports whether the test has marked the card as
  // inserted, so the chooser's waiting loop keeps polling until then.
  bool WaitForTokens(std::chrono::milliseconds limit) override {
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(20)));
    return inserted;
  }
  std::vector<X509*> Candidates() override {
    ++asked;
    return later_;
  }
  // Written by the main thread's timer and read by the worker during WaitForTokens, hence atomic.
  std::atomic<bool> inserted{false};
  std::atomic<int> asked{0};

 private:
  std::vector<X509*> later_;
};

// Nothing offered: the chooser says so and waits; the card comes, its certificates appear and
// the voter picks one of them; or the voter cancels while waiting.
TEST_F(Dialogs, Chooser_WithNothingWaitsForTheCardThenOffersIt) {
  // Runs twice: once the card arrives while the chooser waits, and once the voter cancels during
  // the wait.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled while waiting" : "card inserted");
    QtCertChooser chooser(calls);
    ScriptedSource source(Candidates());
    bool waitingShown = false, okWhileWaiting = true;
    QTimer driver;
    driver.setInterval(5);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      auto* d = qobject_cast<TCertChooserDialog*>(QApplication::activeModalWidget());
      if (!d) return;
      // An empty list is the waiting state. The test records the waiting label and the OK button,
      // then either rejects or lets the next WaitForTokens report a card.
      if (d->List()->topLevelItemCount() == 0) {
        waitingShown = d->Waiting()->isVisible();
        okWhileWaiting = d->OkButton()->isEnabled();
        if (cancel) {
          driver.stop();
          d->reject();
        } else {
          source.inserted = true;
        }
        return;
      }
      // Rows are now shown, so the card's certificates have been loaded; the test picks row 1 of
      // them.
      driver.stop();
      EXPECT_FALSE(d->Waiting()->isVisible());
      d->List()->setCurrentItem(d->List()->topLevelItem(1));
      d->accept();
    });
    driver.start();
    const std::vector<X509*> none;
    const int chosen = RunOnWorker<int>([&] { return chooser.ChooseWaiting(none, source); });
    EXPECT_TRUE(waitingShown);
    EXPECT_FALSE(okWhileWaiting);
    EXPECT_EQ(chosen, cancel ? -1 : 1);
    // On insertion the source is asked exactly once, so the returned 1 indexes that single answer;
    // a cancel never asks it.
    EXPECT_EQ(source.asked.load(), cancel ? 0 : 1);  // the index is into that one answer
  }
}

// AskPin is called with its third argument true, and the dialog must then also show the wrong-PIN
// line.
TEST_F(Dialogs, Pin_MaskedEntryShowsTokenAndCertificate) {
  QtPinPrompt prompt(calls);
  DialogDriver driver([](QWidget* w) {
    auto* d = qobject_cast<TPinDialog*>(w);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->PinEdit()->echoMode(), QLineEdit::Password);
    bool token = false, cert = false, retry = false;
    for (auto* l : d->findChildren<QLabel*>()) {
      token |= l->text() == QStringLiteral("Žeton A");
      cert |= l->text() == QStringLiteral("Janez Novak");
      retry |= l->text().contains(QStringLiteral("Napačen PIN"));
    }
    EXPECT_TRUE(token);
    EXPECT_TRUE(cert);
    EXPECT_TRUE(retry);
    d->PinEdit()->setText(QStringLiteral("1234"));
    d->accept();
  });
  const auto pin =
      RunOnWorker<std::optional<std::string>>([&] { return prompt.AskPin("Žeton A", "Janez Novak", true); });
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(*pin, "1234");
}

// The token's warnings above the field: few tries left, or the final try (which says more).
TEST_F(Dialogs, Pin_TokenWarningsShownBeforeTheAttempt) {
  // Each case lists the message ids that must appear and those that must not; on the final try
  // only that warning shows, even though CountLow is also set.
  struct Case {
    const char* name;
    bool countLow, finalTry;
    std::vector<int> shown, hidden;
  };
  const std::vector<Case> cases = {
      {"none", false, false, {}, {MsgPinCountLow, MsgPinFinalTry}},
      {"count low", true, false, {MsgPinCountLow}, {MsgPinFinalTry}},
      {"final try", true, true, {MsgPinFinalTry}, {MsgPinCountLow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PinRequest r;
    r.TokenLabel = "Žeton A";
    r.CountLow = c.countLow;
    r.FinalTry = c.finalTry;
    TPinDialog dialog(r);
    auto has = [&](int message) {
      for (auto* l : dialog.findChildren<QLabel*>())
        if (l->text() == QString::fromStdString(LoadStr(message))) return true;
      return false;
    };
    for (int m : c.shown) EXPECT_TRUE(has(m)) << m;
    for (int m : c.hidden) EXPECT_FALSE(has(m)) << m;
    EXPECT_EQ(dialog.windowTitle(), QString::fromStdString(LoadStr(MsgPinTitle)));
  }
}

// What was typed leaves the field with nothing to undo; the caller gets it once.
TEST_F(Dialogs, Pin_TakenOutOfTheFieldLeavingNothingBehind) {
  QLineEdit edit;
  edit.setEchoMode(QLineEdit::Password);
  QTest::keyClicks(&edit, QStringLiteral("4321"));
  ASSERT_EQ(edit.text(), QStringLiteral("4321"));
  std::optional<std::string> pin;
  // Moves the typed text into pin and empties the field so that undo cannot bring it back.
  TakePin(&edit, pin);
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(*pin, "4321");
  EXPECT_TRUE(edit.text().isEmpty());
  EXPECT_FALSE(edit.isUndoAvailable());
  edit.undo();
  EXPECT_TRUE(edit.text().isEmpty());
  // The field is already empty after the first take, so this take yields no value rather than an
  // empty PIN.
  std::optional<std::string> none;
  TakePin(&edit, none);
  EXPECT_FALSE(none.has_value());
}

TEST_F(Dialogs, Pin_LockedTokenToldInItsOwnWords) {
  QtPinPrompt prompt(calls);
  QString text;
  DialogDriver driver([&](QWidget* w) {
    auto* m = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(m, nullptr);
    text = m->text();
    m->accept();
  });
  PinRequest r;
  r.TokenLabel = "Žeton A";
  RunOnWorker<bool>([&] {
    prompt.PinLocked(r);
    return true;
  });
  // The locked-token message is the formatted text with the token label filled in.
  EXPECT_EQ(text.toStdString(), FmtLoadStr(MsgPinLocked, {std::string("Žeton A")}));
}

// The PIN pad window: up from PinPadWaiting to PinPadDone, with the request to type on the
// reader and no field of its own.
TEST_F(Dialogs, Pin_PadWindowWhileTheReaderWaits) {
  QtPinPrompt prompt(calls);
  PinRequest r;
  r.TokenLabel = "Žeton A";
  r.CertName = "Janez Novak";
  // PinPadWaiting returns to the worker while its window stays open; PinPadDone closes it and
  // PinPad() becomes null.
  RunOnWorker<bool>([&] {
    prompt.PinPadWaiting(r);
    return true;
  });
  ASSERT_NE(prompt.PinPad(), nullptr);
  EXPECT_TRUE(prompt.PinPad()->isVisible());
  EXPECT_TRUE(prompt.PinPad()->isModal());
  EXPECT_TRUE(prompt.PinPad()->findChildren<QLineEdit*>().isEmpty());
  bool asked = false, token = false;
  for (auto* l : prompt.PinPad()->findChildren<QLabel*>()) {
    asked |= l->text() == QString::fromStdString(LoadStr(MsgPinOnReader));
    token |= l->text() == QStringLiteral("Žeton A");
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(token);
  RunOnWorker<bool>([&] {
    prompt.PinPadDone();
    return true;
  });
  EXPECT_EQ(prompt.PinPad(), nullptr);
}

// A cancelled chooser gives -1, a cancelled PIN dialog no PIN.
TEST_F(Dialogs, Cancelled_NoAnswer) {
  QtCertChooser chooser(calls);
  QtPinPrompt prompt(calls);
  // Each case is a lambda, so it runs only after its own DialogDriver has been made in the loop
  // below.
  const std::pair<const char*, std::function<bool()>> cases[] = {
      {"chooser", [&] { return RunOnWorker<int>([&] { return chooser.Choose(Candidates()); }) == -1; }},
      {"PIN", [&] { return !RunOnWorker<std::optional<std::string>>([&] { return prompt.AskPin("t", "c", false); }); }},
  };
  for (const auto& [name, answersNothing] : cases) {
    SCOPED_TRACE(name);
    // Both dialogs are QDialogs, so a plain reject answers either one as cancelled.
    DialogDriver driver([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    EXPECT_TRUE(answersNothing());
  }
}

// Who asks: the chooser (with and without candidates) and the PIN dialog name the page's origin
// and the ballot server; outside a ballot they say nothing of it.
TEST_F(Dialogs, ChooserAndPin_NameWhoAsks) {
  const TBallotAsker asker{"https://volitve.example", "volitve.example"};
  const QString expected =
      QString::fromUtf8("Podpis zahteva stran https://volitve.example za strežnik volitve.example");
  struct Case {
    const char* name;
    std::function<void(const TBallotAsker&)> ask;
  };
  // Empty candidates, and inserted is never set, so the waiting chooser keeps waiting until the
  // driver rejects it.
  ScriptedSource nothingComes({});
  const std::vector<Case> cases = {
      {"chooser", [&](const TBallotAsker& a) { QtCertChooser(calls).ChooseFor(Candidates(), a); }},
      {"waiting chooser", [&](const TBallotAsker& a) { QtCertChooser(calls).ChooseWaitingFor({}, nothingComes, a); }},
      {"pin",
       [&](const TBallotAsker& a) {
         PinRequest r;
         r.TokenLabel = "Žeton A";
         r.Asker = a;
         QtPinPrompt(calls).AskPinFor(r);
       }},
  };
  for (const auto& c : cases) {
    // Each dialog is asked once with the asker and once with an empty TBallotAsker.
    for (bool known : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (known ? ", asker known" : ", no asker"));
      QStringList texts;
      // Collects every label text before rejecting, so the ask returns and the texts can be
      // checked.
      DialogDriver driver([&](QWidget* w) {
        for (auto* l : w->findChildren<QLabel*>()) texts << l->text();
        static_cast<QDialog*>(w)->reject();
      });
      RunOnWorker<bool>([&] {
        c.ask(known ? asker : TBallotAsker{});
        return true;
      });
      ASSERT_NE(driver.seen, nullptr);
      EXPECT_EQ(texts.contains(expected), known) << texts.join(QLatin1Char('|')).toStdString();
      // Without an asker, not even part of the "who asks" sentence may appear.
      if (!known) {
        EXPECT_FALSE(texts.join(QString()).contains(QStringLiteral("Podpis zahteva")));
      }
    }
  }
}

TEST_F(Dialogs, Notice_ShowsCaptionAndTextUntilClosed) {
  QtNoticeBox box(calls);
  QString caption, text;
  DialogDriver driver([&](QWidget* w) {
    auto* m = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(m, nullptr);
    caption = m->windowTitle();
    text = m->text();
    m->accept();
  });
  // Notice keeps the worker until the message box is closed, so caption and text have been read by
  // the time RunOnWorker returns.
  RunOnWorker<bool>([&] {
    box.Notice("Obvestilo", "Nameščam korensko potrdilo.");
    return true;
  });
  EXPECT_EQ(caption, QStringLiteral("Obvestilo"));
  EXPECT_EQ(text, QStringLiteral("Nameščam korensko potrdilo."));
}

// No DialogDriver is made here, so any dialog shown would stay open; the answers must come back
// with no dialog shown at all.
TEST_F(Dialogs, Closing_DialogsRefusedWithoutShowing) {
  QtCertChooser chooser(calls);
  QtPinPrompt prompt(calls);
  calls.BeginClosing();
  EXPECT_EQ(RunOnWorker<int>([&] { return chooser.Choose(Candidates()); }), -1);
  EXPECT_FALSE(RunOnWorker<std::optional<std::string>>([&] { return prompt.AskPin("t", "c", false); }).has_value());
  // Afterwards no modal widget is left open.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
}  // namespace kovrax
