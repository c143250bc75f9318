// The window's log in the voter's language, with the real gateway behind the window: a ballot
// posted as the page posts it, the voter's Cancel in the chooser and a ballot server that cannot
// be reached. The log keeps the Slovenian texts and the page gets them byte for byte; only what
// the window shows follows the locale (ctest runs this under several locales).
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QLineEdit>
#include <QTimer>
#include <QTranslator>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AppTestUtil.h"
#include "app/LogView.h"
#include "app/MessageLog.h"
#include "app/QtDialogs.h"
#include "app/Translations.h"
#include "base/Codepage.h"
#include "base/Messages.h"
#include "gateway/ActiveXThreadUnit.h"
#include "platform/KeyStorage.h"
#include "platform/PlatformKeys.h"
#include "support/AgentHarness.h"
#include "support/BallotServerDouble.h"
#include "support/Loopback.h"
#include "support/SoftHsmToken.h"
#include "support/TestPki.h"

// The catalogues live in a static library: their registration has to be asked for.
static void InitCatalogues() { Q_INIT_RESOURCE(kovrax_translations); }

namespace kovrax {
namespace {

// What the window shows, per language it speaks; "%1" is the ballot server's host and port.
struct Shown {
  const char* lang;
  const char* note;        // the voter's Cancel
  const char* connecting;  // entry 2003
  const char* refused;     // entry 1001
};

const Shown kShown[] = {
    {"sl", "Sporočilo: Podpisovanje preklicano", "Sporočilo: Povezujem se na naslov %1 ...",
     "Napaka: Ciljni računalnik zavrnil povezavo, ali pa ni dosegljiv"},
    {"en", "Message: Signing cancelled", "Message: Connecting to the address %1 ...",
     "Error: The target computer refused the connection or cannot be reached"},
    {"it", "Messaggio: Firma annullata", "Messaggio: Connessione all'indirizzo %1 ...",
     "Errore: Il computer di destinazione ha rifiutato la connessione oppure non è raggiungibile"},
    {"hu", "Üzenet: Az aláírás megszakítva", "Üzenet: Kapcsolódás a(z) %1 címhez ...",
     "Hiba: A célszámítógép elutasította a kapcsolatot, vagy nem érhető el"},
};

class RealWorker : public IWorker {
 public:
  RealWorker(TSettings s, TServices services) : thread(std::move(s), services) {}
  void Stop() override { thread.Stop(); }
  TActiveXThread thread;
};

class LogTranslation : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    unsetenv("KOVRAX_PKCS11_PIN");
    lang_ = new QString(InstallTranslations(*qApp));
    world_ = new test::AgentWorld;
    // A second certificate on a second token: the voter has to choose, so the chooser opens.
    test::CertSpec other;
    other.cn = "Eva Novak";
    other.o = "Test";
    other.keyUsage = "critical,digitalSignature,nonRepudiation";
    otherKey_ = test::MakeRsaKey(2048).release();
    otherCert_ = test::IssueCert(other, otherKey_, world_->voterCa).release();
    world_->token->AddToken("Drugi", world_->token->Pin(), {test::MakeTokenObject("02", otherKey_, otherCert_)});
    world_->token->Activate();
    RegisterPlatformMethods();
  }
  static void TearDownTestSuite() {
    ReleasePlatformMethods();
    for (QTranslator* t : qApp->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(t);
      delete t;
    }
    X509_free(otherCert_);
    EVP_PKEY_free(otherKey_);
    delete world_;
    delete lang_;
  }

  const Shown& Expected() const {
    for (const Shown& s : kShown)
      if (*lang_ == QLatin1String(s.lang)) return s;
    ADD_FAILURE() << "the window speaks " << lang_->toStdString() << ", which this test does not know";
    return kShown[0];
  }

  // The window with the real gateway: the settings of the test's world, ballots for `ballotHost`.
  void StartWindow(const std::string& ballotHost, bool withCertHash) {
    std::string error;
    keys_ = KeyStorage::Load(test::SoftHsmToken::ModulePath(), &error);
    ASSERT_NE(keys_, nullptr) << error;
    TShellHooks hooks;
    const std::string user = world_->dir / ("user-" + std::to_string(++serial_));
    hooks.StartWorker = [this, ballotHost, user, withCertHash](TSettings s,
                                                               TServices services) -> std::unique_ptr<IWorker> {
      s.Port = std::to_string(test::UnusedLoopbackPort());
      for (const auto& [name, value] : test::AgentSettings(*world_, user, ballotHost))
        if (withCertHash || name != "CertHash") {
          EXPECT_TRUE(SetSetting(s, name, value)) << name;
        }
      services.Keys = keys_.get();
      auto w = std::make_unique<RealWorker>(std::move(s), services);
      worker_ = w.get();
      return w;
    };
    form_ = test::MakeForm(hooks);
    ASSERT_NE(worker_, nullptr);
    port_ = worker_->thread.WaitListening(std::chrono::seconds(20));
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    if (form_) {
      test::Deadline bound("Shutdown", std::chrono::seconds(30));
      form_->Shutdown();
    }
    form_.reset();
    keys_.reset();
  }

  // Posts the ballot as the page does and keeps the window's loop going meanwhile, answering
  // the voter's dialogs: Escape in the chooser, the PIN when one is given; any other dialog is
  // noted and closed.
  std::string PostBallot(const std::string& site) {
    const std::string post = test::BallotPost(
        {{"Server", site + "/glasuj"}, {"OkURL", site + "/ok"}, {"ErrUrl", site + "/err?code=$(Koda)&msg=$(Opis)"}},
        "glas=1");
    std::string reply;
    std::atomic<bool> done{false};
    std::thread browser([&] {
      reply = test::Exchange(port_, post).bytes;
      done = true;
    });
    QTimer voter;
    voter.setInterval(20);
    QObject::connect(&voter, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) return;
      if (qobject_cast<TCertChooserDialog*>(modal) != nullptr) {
        ++choosersCancelled_;
      } else if (auto* pin = qobject_cast<TPinDialog*>(modal); pin != nullptr && !pin_.empty()) {
        QTest::keyClicks(pin->PinEdit(), QString::fromStdString(pin_));
        QTest::keyClick(pin->PinEdit(), Qt::Key_Return);
        return;
      } else {
        otherDialogs_.push_back(modal->windowTitle().toStdString());
      }
      QTest::keyClick(modal, Qt::Key_Escape);
    });
    voter.start();
    // The gateway's last notifications follow its reply; the waiting line ends the request.
    const bool ended = test::PumpUntil([&] { return done.load() && Waiting(); }, 60000);
    voter.stop();
    browser.join();
    EXPECT_TRUE(ended) << "the request did not end";
    return reply;
  }

  bool Waiting() const {
    const auto& lines = form_->Log()->Lines();
    return lines.size() > 2 && Cp1250ToUtf8(TMessageLog::TextOf(lines.back())) == LoadStr(MsgWaiting);
  }

  // The texts of the log as it keeps them (UTF-8) and as the window shows them.
  std::vector<std::string> Kept() const {
    std::vector<std::string> out;
    for (const auto& line : form_->Log()->Lines()) out.push_back(Cp1250ToUtf8(TMessageLog::TextOf(line)));
    return out;
  }
  std::vector<std::string> ShownLines() const {
    std::vector<std::string> out;
    for (const auto& line : form_->Log()->Lines()) out.push_back(LogViewLine(line).toStdString());
    return out;
  }

  static std::map<std::string, std::string> ErrorQuery(const std::string& reply, const std::string& site) {
    const std::string head = "HTTP/1.1 302\r\nLocation: " + site + "/err?";
    EXPECT_EQ(reply.rfind(head, 0), 0u) << reply;
    const size_t from = std::string("HTTP/1.1 302\r\nLocation: ").size();
    return test::QueryOf(reply.substr(from, reply.find("\r\n", from) - from));
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  static QString* lang_;
  static test::AgentWorld* world_;
  static EVP_PKEY* otherKey_;
  static X509* otherCert_;
  static int serial_;
  std::unique_ptr<KeyStorage> keys_;
  std::unique_ptr<TMainForm> form_;
  RealWorker* worker_ = nullptr;
  int port_ = 0;
  int choosersCancelled_ = 0;
  std::string pin_;  // typed into a PIN dialog; without it the dialog counts as unexpected
  std::vector<std::string> otherDialogs_;
};

QString* LogTranslation::lang_ = nullptr;
test::AgentWorld* LogTranslation::world_ = nullptr;
EVP_PKEY* LogTranslation::otherKey_ = nullptr;
X509* LogTranslation::otherCert_ = nullptr;
int LogTranslation::serial_ = 0;

// Escape in the chooser: a note in the voter's language and no red line at all in the log; the
// page gets the code and the Slovenian text of a certificate that could not be had.
TEST_F(LogTranslation, CancelInTheChooserIsANoteAndThePageGetsItsSlovenianError) {
  test::BallotServerDouble server(world_->ballot);
  const std::string host = "localhost:" + std::to_string(server.Port());
  const std::string site = "https://" + host;
  StartWindow(host, false);
  const std::string reply = PostBallot(site);
  auto query = ErrorQuery(reply, site);
  EXPECT_EQ(query["msg"], LoadStr(MsgNoCertAccess)) << reply;
  EXPECT_NE(reply.find("msg=Ne+morem+dostopati+do+digitalnega+potrdila"), std::string::npos) << reply;
  EXPECT_TRUE(query["code"].ends_with("Pravi_Kovra@1104")) << query["code"];
  EXPECT_EQ(choosersCancelled_, 1);
  EXPECT_TRUE(otherDialogs_.empty()) << otherDialogs_.front();
  EXPECT_EQ(server.Requests().size(), 0u);

  for (const auto& line : form_->Log()->Lines())
    EXPECT_NE(TMessageLog::ColourOf(line), ColourRed) << Cp1250ToUtf8(TMessageLog::TextOf(line));
  EXPECT_TRUE(Has(Kept(), LoadStr(MsgVoterCancelled)));
  const auto shown = ShownLines();
  EXPECT_TRUE(Has(shown, Expected().note)) << testing::PrintToString(shown);
}

// A ballot server that does not answer: progress and failure in the voter's language, while the
// log keeps the table's texts and the page gets entry 1001 in Slovenian.
TEST_F(LogTranslation, UnreachableServerShownTranslatedThePageStaysSlovenian) {
  const std::string host = "localhost:" + std::to_string(test::UnusedLoopbackPort());
  const std::string site = "https://" + host;
  StartWindow(host, true);
  pin_ = world_->token->Pin();
  const std::string reply = PostBallot(site);
  auto query = ErrorQuery(reply, site);
  EXPECT_EQ(query["msg"], LoadStr(MsgTargetRefused)) << reply;
  EXPECT_TRUE(otherDialogs_.empty()) << otherDialogs_.front();

  const auto kept = Kept();
  EXPECT_TRUE(Has(kept, FmtLoadStr(MsgConnectingTo, {host}))) << testing::PrintToString(kept);
  EXPECT_TRUE(Has(kept, LoadStr(MsgTargetRefused))) << testing::PrintToString(kept);
  const auto shown = ShownLines();
  EXPECT_TRUE(Has(shown, QString::fromUtf8(Expected().connecting).arg(QString::fromStdString(host)).toStdString()))
      << testing::PrintToString(shown);
  EXPECT_TRUE(Has(shown, Expected().refused)) << testing::PrintToString(shown);
}

// Texts composed around table entries: arguments, prefixes, arguments that are table texts
// themselves; a text no catalogue knows is shown as it is.
TEST_F(LogTranslation, ComposedTextsKeepTheirParts) {
  struct Case {
    std::string source;
    std::map<std::string, std::string> shown;  // by language; sl is always the source itself
  };
  const Case cases[] = {
      {FmtLoadStr(MsgCallFailed, {"SSL_new"}),
       {{"en", "Error calling the function SSL_new()"},
        {"it", "Errore nella chiamata della funzione SSL_new()"},
        {"hu", "Hiba a(z) SSL_new() függvény hívásakor"}}},
      {"TMainForm::AppException" + FmtLoadStr(MsgCriticalError, {"std::bad_alloc"}),
       {{"en", "TMainForm::AppExceptionCritical error of the kind \"std::bad_alloc\""},
        {"it", "TMainForm::AppExceptionErrore critico di tipo \"std::bad_alloc\""},
        {"hu", "TMainForm::AppException\"std::bad_alloc\" típusú kritikus hiba"}}},
      {FmtLoadStr(2011, {LoadStr(2022)}),
       {{"en", "Proxy: direct connection (no settings)"},
        {"it", "Proxy: connessione diretta (nessuna impostazione)"},
        {"hu", "Proxy: közvetlen kapcsolat (nincs beállítás)"}}},
      {FmtLoadStr(MsgServerSilent, {30LL}),
       {{"en", "The server did not answer within 30 s"},
        {"it", "Il server non ha risposto entro 30 s"},
        {"hu", "A szerver 30 s alatt nem válaszolt"}}},
      {FmtLoadStr(MsgInstallingAuthority, {"Melsa CA G2"}),
       {{"en", "Installing the digital certificate 'Melsa CA G2'"},
        {"it", "Installazione del certificato digitale 'Melsa CA G2'"},
        {"hu", "A(z) 'Melsa CA G2' digitális tanúsítvány telepítése"}}},
      {FmtLoadStr(MsgConfigNameUnknown, {"/etc/kovrax/kovrax.conf", 7LL, "Prot"}),
       {{"en", "/etc/kovrax/kovrax.conf:7: unknown setting \"Prot\" ignored"},
        {"it", "/etc/kovrax/kovrax.conf:7: impostazione sconosciuta \"Prot\" ignorata"},
        {"hu", "/etc/kovrax/kovrax.conf:7: ismeretlen beállítás (\"Prot\"), figyelmen kívül hagyva"}}},
      {"12345:error:0A000086:SSL routines::certificate verify failed", {}},
  };
  const std::string lang = lang_->toStdString();
  for (const Case& c : cases) {
    const auto it = c.shown.find(lang);
    const std::string expected = it == c.shown.end() ? c.source : it->second;
    EXPECT_EQ(TrShown(QString::fromStdString(c.source)).toStdString(), expected) << c.source;
  }
}

// What the voter meets on the common paths has a translation in every language the window speaks.
TEST(LogTranslationCatalogues, CommonPathsAreTranslated) {
  const int common[] = {MsgTargetRefused, MsgProxyUnreachable,  MsgPrivateKeyAccess,   MsgCertChoiceFailed,
                        MsgSigningFailed, MsgTransferFailed,    MsgHandshakeFailed,    MsgBadServerReply,
                        MsgNoCertAccess,  MsgUserCertInvalid,   MsgServerCertInvalid,  MsgServerClosed,
                        MsgPortInUse,     MsgServerNotAllowed,  MsgForeignPage,        MsgBrowserGone,
                        MsgServerSilent,  MsgPinNotAccepted,    MsgTokenGone,          MsgPinLocked,
                        MsgWaiting,       MsgSending,           MsgConnectingTo,       MsgConnectedTo,
                        MsgAwaitingConfirmation, MsgCheckingReply, MsgTransferred,     MsgVoterCancelled,
                        MsgInstallingAuthority, MsgNoticeCaption};
  InitCatalogues();
  for (const char* lang : {"en", "it", "hu"}) {
    QTranslator catalogue;
    ASSERT_TRUE(catalogue.load(QStringLiteral("kovrax_%1").arg(QLatin1String(lang)), QStringLiteral(":/i18n")))
        << lang;
    QCoreApplication::installTranslator(&catalogue);
    for (int number : common) {
      const QString source = QString::fromStdString(LoadStr(number));
      EXPECT_NE(TrMsg(number), source) << lang << " " << number;
      EXPECT_NE(TrShown(source), source) << lang << " " << number;
    }
    QCoreApplication::removeTranslator(&catalogue);
  }
}

}  // namespace
}  // namespace kovrax
