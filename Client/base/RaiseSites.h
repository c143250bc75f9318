// The function texts and the raise sites of the agent. With DetailedErrorCode the page reads
// "file\function@Line": the texts are the names of the design's worker steps, whichever layer
// raises now, so every layer takes its site from here instead of spelling the worker's name.
#pragma once

namespace kovrax {

// Where a raise happens, as the page and the log name it: a function text and a fixed Line.
struct RaiseSite {
  const char* Function;
  int Line;
};

namespace site {

// The serving loop and the requests.
inline constexpr const char* kExecute = "TActiveXThread::Execute";
inline constexpr const char* kHttpGet = "TActiveXThread::HTTP_Get";
inline constexpr const char* kHttpPost = "TActiveXThread::HTTP_Post";
inline constexpr const char* kGetReceipt = "TActiveXThread::GetReceipt";
inline constexpr const char* kGetBallot = "TActiveXThread::GetBallot";
inline constexpr const char* kGetStatus = "TActiveXThread::GetStatus";
inline constexpr const char* kURLReencode = "TActiveXThread::URLReencode";

// The steps of a ballot.
inline constexpr const char* kPraviKovra = "TActiveXThread::Pravi_Kovra";
inline constexpr const char* kLoadFromCAPI = "TActiveXThread::LoadFromCAPI";
inline constexpr const char* kLoadCerts = "TActiveXThread::LoadCerts";
inline constexpr const char* kLoadFromStore = "TActiveXThread::LoadFromStore";
inline constexpr const char* kGetX509 = "TActiveXThread::GetX509";
inline constexpr const char* kInitSSL = "TActiveXThread::Init_SSL";
inline constexpr const char* kConnectSocket = "TActiveXThread::Connect_socket";
inline constexpr const char* kExitSSL = "TActiveXThread::Exit_SSL";
inline constexpr const char* kCmdTxSIG = "TActiveXThread::Cmd_TxSIG";

// Parts the steps call on.
inline constexpr const char* kHttpHeader = "THTTPHeader::THTTPHeader";
inline constexpr const char* kGetIssuerFPs = "GetIssuerFPs";

// The start of the agent: the window or the terminal shows these, never the page.
inline constexpr const char* kAfterCreate = "TMainForm::AfterCreate";
inline constexpr const char* kStartThread = "TMainForm::StartThread";
inline constexpr const char* kAppException = "TMainForm::AppException";
inline constexpr const char* kRunHeadless = "RunHeadless";
inline constexpr const char* kClaimName = "TSemaforThread::ClaimName";
inline constexpr const char* kSemaforStart = "TSemaforThread::Start";
inline constexpr const char* kSemaforExecute = "TSemaforThread::Execute";

// Every site by name: site::kExecuteListen is {kExecute, 862}.
#define KOVRAX_RAISE_SITE(name, function, line, message) inline constexpr RaiseSite name{function, line};
#include "base/RaiseSites.def"
#undef KOVRAX_RAISE_SITE

// The whole table, for the checks that read it.
struct ListedSite {
  const char* Name;
  RaiseSite At;
  const char* Message;
};
inline constexpr ListedSite kAll[] = {
#define KOVRAX_RAISE_SITE(name, function, line, message) {#name, {function, line}, message},
#include "base/RaiseSites.def"
#undef KOVRAX_RAISE_SITE
};

}  // namespace site
}  // namespace kovrax
