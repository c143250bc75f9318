// The function texts of the raise sites whose error code can reach the voting page: with
// DetailedErrorCode the page reads "file\function@Line". They are the names of the design's
// worker steps, whichever layer raises now; every layer takes them from here instead of
// spelling the worker's name.
#pragma once

namespace kovrax::site {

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

}  // namespace kovrax::site
