// The numbered message table, the text resources and the printf-like formatting of message texts.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kovrax {

// One argument of a formatted message: "%s" takes a text, "%d" an integer.
using FmtArg = std::variant<std::string, long long>;
using FmtArgs = std::vector<FmtArg>;

// Text of a message table entry (UTF-8); empty when the number has no entry.
std::string LoadStr(int number);
// The entry formatted with the arguments.
std::string FmtLoadStr(int number, const FmtArgs& args);
// Formats "%s", "%d", "%-d", "%%" (and "%Ns"/"%0Nd" widths) with the given arguments; a missing
// argument formats as empty/0, surplus arguments are ignored. Never throws for a bad pattern.
std::string Format(const std::string& pattern, const FmtArgs& args);
// Every numbered entry, in ascending order (the window looks its texts up by their Slovenian).
std::vector<int> MessageNumbers();

// A text resource ("Error500", "Error404") as a whole; empty for an unknown name.
std::string LoadTextResource(const std::string& name);

// Message numbers: failures (1001-1062, and 1063 on for this program's own), progress texts
// (2001-2010), texts of the voter's prompts (4001 on).
enum Msg : int {
  MsgTargetRefused = 1001,         // "Ciljni računalnik zavrnil povezavo, ali pa ni dosegljiv"
  MsgProxyUnreachable = 1002,      // "Proxy zavrnil povezavo, ali pa ni dosegljiv"
  MsgTerminated = 1003,            // "Delovna nit prekinjena predčasno"
  MsgKeyMismatch = 1004,           // "Javni in zasebni ključ se ne ujemata"
  MsgNoSigner = 1005,              // "Kriptografski podatki o uporabniku niso znani"
  MsgBadServerAddress = 1006,      // "Napačen naslov strežnika"
  MsgPkcs7ReadFailed = 1007,       // "Napaka pri branju PKCS#7 zapisa"
  MsgOutOfMemory = 1008,           // "Napaka pri dodeljevanju pomnilnika"
  MsgRootStoreAccess = 1009,       // "Napaka pri dostopu do hrambe korenskih digitalnih potrdil"
  MsgUserStoreAccess = 1010,       // "Napaka pri dostopu do hrambe uporabnikovih digitalnih potrdil"
  MsgUserCertAccess = 1011,        // "Napaka pri dostopu do uporabnikovega digitalnega potrdila"
  MsgPrivateKeyAccess = 1012,      // "Napaka pri dostopu do zasebnega ključa"
  MsgCertChoiceFailed = 1013,      // "Napaka pri izbiranju digitalnega potrdila"
  MsgCallFailed = 1014,            // "Napaka pri klicu funkcije %s()"
  MsgSigningFailed = 1015,         // "Napaka pri podpisovanju podatkov"
  MsgVersionCheckFailed = 1016,    // "Napaka pri potrjevanju različice programa"
  MsgVersionSendFailed = 1017,     // "Napaka pri pošiljanju različice programa"
  MsgTransferFailed = 1018,        // "Napaka pri prenosu podatkov"
  MsgSignatureCheckFailed = 1019,  // "Napaka pri preverjanju prejetega podpisa"
  MsgPkcs7ReceiveFailed = 1020,    // "Napaka pri sprejemanju PKCS#7 zapisa"
  MsgHandshakeFailed = 1021,       // "Napaka pri usklajevanju parametrov povezave"
  MsgBadProxyAddress = 1022,       // "Napačen naslov proxy strežnika"
  MsgBadServerReply = 1023,        // "Napačen odgovor strežnika"
  MsgBadPort = 1024,               // "Napačen port"
  MsgBadTime = 1025,               // "Napačen čas (%s < %s < %s)"
  MsgBadRequestLength = 1026,      // "Napačna dolžina zahtevka"
  MsgBadServerVersion = 1027,      // "Napačna različica strežniškega programa"
  MsgNoCertAccess = 1028,          // "Ne morem dostopati do digitalnega potrdila"
  MsgCertUnreadable = 1029,        // "Ne morem prebrati digitalnega potrdila"
  MsgHeaderUnreadable = 1030,      // "Ne morem prebrati HTTP zaglavja"
  MsgDataUnreadable = 1031,        // "Ne morem prebrati podatkov"
  MsgServerCertUnreadable = 1032,  // "Ne morem prebrati strežnikovega digitalnega potrdila"
  MsgWorkerStartFailed = 1033,     // "Ne morem zagnati delovne niti"
  MsgSignerCertNotFound = 1034,    // "Ne najdem podpisnikovega digitalnega potrdila"
  MsgNothingSent = 1035,           // "Nič še ni bilo poslano"
  MsgFileSigningFailed = 1036,     // "Napaka pri podpisovanju datoteke \"%s\""
  MsgSignerPeerMismatch = 1037,    // "Podpisnik in sogovornik se ne ujemata"
  MsgRsgNoFile = 1038,             // "Pri ukazu \"RSG\" manjka ime datoteke"
  MsgSigNoData = 1039,             // "Pri ukazu \"SIG\" manjkajo podatki"
  MsgProxyRefused = 1040,          // "Proxy zavrnil povezavo"
  MsgServerClosed = 1041,          // "Strežnik prekinil povezavo"
  MsgNotAuthorized = 1042,         // "Uporabnik ni avtoriziran za dostop do strežnika"
  MsgUserCertInvalid = 1043,       // "Uporabnikovo digitalno potrdilo ni veljavno"
  MsgCriticalError = 1044,         // "Kritična napaka vrste \"%s\""
  MsgPortInUse = 1045,             // "Port %s je že v uporabi"
  MsgNoDynamicPort = 1046,         // "Vsi dinamični porti so že v uporabi"
  MsgSslNotClosed = 1047,          // "SSL ni bil pravilno končan"
  MsgBadRequestForm = 1048,        // "Napačna oblika zahtevka"
  MsgServerDataMissing = 1049,     // "Strežnik ni poslal zahtevanih podatkov"
  MsgBadProfile = 1050,            // "Napačen profil"
  MsgServerCertInvalid = 1051,     // "Strežnikovo potrdilo ni veljavno"
  MsgReceiptGone = 1052,           // "Povratnica ni več na voljo"
  MsgBadCommand = 1053,            // "Napačen ukaz"
  MsgBadUrl = 1054,                // "Napačen URL"
  MsgServerNotAllowed = 1055,      // "Glasovnice ni mogoče poslati na ta strežnik"
  MsgTargetsNotAllowed = 1056,     // "OkURL in ErrURL morata kazati na strežnik Kovra"
  MsgHttpsOnly = 1057,             // "Samo HTTPS"
  MsgBadServerParam = 1058,        // "Napačen parameter Server"
  MsgReservedField = 1059,         // "Glasovnica vsebuje rezervirano polje Kovra-Streznik ali Kovra-Profil"
  MsgReceiptBeforeBallot = 1060,   // "Povratnica je starejša od glasovnice"
  MsgNoIssuerAllowed = 1061,       // "Noben overitelj iz parametra CA ni dovoljen"
  MsgBadRedirectTarget = 1062,     // "Napačen naslov za preusmeritev"
  // Failures of this program beyond the original table.
  MsgKeyStorageLoadFailed = 1063,  // "Ne morem zagnati delovne niti: modula PKCS#11 \"%s\" ni mogoče naložiti (%s)"
  MsgPinLocked = 1064,             // "PIN žetona \"%s\" je zaklenjen"
  MsgWaiting = 2001,               // "Čakam na zahtevek ..."
  MsgSending = 2002,               // "Pošiljam podatke ..."
  MsgConnectingTo = 2003,          // "Povezujem se na naslov %s ..."
  MsgUsingHttpsProxy = 2004,       // "Uporabljam HTTPS proxy %s ..."
  MsgUsingSocksProxy = 2005,       // "Uporabljam SOCKS proxy %s ..."
  MsgConnectedTo = 2006,           // "Povezan na naslov %s"
  MsgAwaitingConfirmation = 2007,  // "Čakam na potrditev prenosa ..."
  MsgCheckingReply = 2008,         // "Preverjam odgovor ..."
  MsgTransferred = 2009,           // "Podatki uspešno prenešeni"
  MsgReceiving = 2010,             // "Sprejemam \"%s\" ..."
  MsgTlsFloor = 2040,              // "Zahtevana zaščita povezave (%s) je prešibka: uporabljam TLS 1.2 ..."
  MsgSslEndedAfterReply = 2041,    // "Strežnik je končal povezavo brez zaključka SSL, po celem ..."
  MsgServerAddressUsed = 2042,     // "Strežnik %s: povezan na naslov %s"
  MsgProxyAddressUsed = 2043,      // "Proxy %s: povezan na naslov %s"
  MsgPacLookupsCapped = 2044,      // "Skript: preveč poizvedb imen (največ %s), nadaljnje niso uspele"
  MsgPacProgramMissing = 2045,     // "Programa za skripte proxy ni mogoče zagnati (%s)"
  MsgServerSilent = 1070,          // "Strežnik ni odgovoril v %d s"
  MsgExchangeDeadline = 1071,      // "Strežnik ni končal odgovora v %d s"
  MsgReplyHeaderTooLong = 1072,    // "Zaglavje odgovora strežnika ima več kot %d vrstic"
  MsgForeignPage = 1073,           // "Glasovnico lahko pošlje le stran volilne storitve"
  MsgForeignHost = 1074,           // "Zahtevek za tuje ime gostitelja je zavrnjen"
  MsgBrowserGone = 1075,           // "Brskalnik je prekinil povezavo, glasovnica ni bila podpisana"
  MsgForeignUser = 1076,           // "Povezava uporabnika %s je zavrnjena"
  // The start's log: "Program teče s povišanimi pravicami, zato ne upošteva uporabnikovih nastavitev %s"
  MsgUserSettingsPassedOver = 2050,
  // The card's own answers to the login before a ballot is signed.
  MsgPinNotAccepted = 1080,  // "Žeton \"%s\" ni sprejel PIN-a"
  MsgTokenGone = 1082,       // "Žetona \"%s\" ni več v čitalniku"
  // Texts of the voter's prompts, beyond the original table.
  MsgPinWrong = 4001,          // "Napačen PIN. Poskusite znova."
  MsgPinCountLow = 4002,       // "Pozor: za vnos PIN-a je ostalo le še nekaj poskusov."
  MsgPinFinalTry = 4003,       // "Pozor: to je zadnji poskus. Napačen PIN bo žeton zaklenil."
  MsgPinOnReader = 4004,       // "Vnesite PIN na tipkovnici čitalnika kartic."
  MsgPinForToken = 4005,       // "PIN za žeton \"%s\": "
  MsgPinForTokenCert = 4006,   // "PIN za žeton \"%s\" (%s): "
  MsgPinTitle = 4007,          // "Vnos PIN"
  MsgNoCertInsertCard = 4008,  // "Ni digitalnega potrdila, s katerim bi lahko podpisali glasovnico. ..."
  MsgCertNotYetValid = 4009,   // "Potrdilo še ne velja"
  MsgCertExpired = 4010,       // "Potrdilo je poteklo"
  MsgAskedBy = 4011,           // "Podpis zahteva stran %s za strežnik %s"
  MsgVoterCancelled = 4030,    // "Podpisovanje preklicano": a note in the log, never a page text
  MsgInstallingAuthority = 4031,  // "Nameščam '%s' digitalno potrdilo"
  MsgNoticeCaption = 4032,        // "Obvestilo"
  MsgConfigLineMalformed = 4033,  // "%s:%d: nepravilna vrstica je prezrta"
  MsgConfigNameUnknown = 4034,    // "%s:%d: neznana nastavitev \"%s\" je prezrta"
};

}  // namespace kovrax
