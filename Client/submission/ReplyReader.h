// The ballot server's reply: header lines with the application status, and a body that holds
// the DER receipt, sized by "Content-length" or in chunked transfer coding.
#pragma once
#include <string>

#include "base/SslOwners.h"

namespace kovrax {
class ServerWaits;  // net/TlsClient.h
}

namespace kovrax::submission {

// Largest body and largest chunk accepted.
inline constexpr long kMaxReplyBody = 65535;
// Bytes asked of the line reader per line.
inline constexpr int kReplyLineRead = 256;
// Lines of a reply header, the empty line not counted: a server that never ends its header is
// refused after these.
inline constexpr int kMaxReplyHeaderLines = 100;

// Reads the header through BIO_gets. status (size bytes) receives the "Kovra-status" value.
//  >0 header complete, body of that "Content-length"; 0 header complete, chunked body;
//  -1 a line could not be read; -2 no (or an empty) "Kovra-status"; -3 neither length nor chunked;
//  -4 an "HTTP/1.1 " line without status 200; -6 length not a number; -7 length out of 1..65535;
//  -8 more than kMaxReplyHeaderLines lines.
int ReadReplyHeader(BIO* bio, char* status, int size);

// Decodes a chunked body into a new memory BIO, or null when it cannot be read.
BioPtr ReadChunkedBody(BIO* bio);

// Reads the header and the body and decodes the receipt: a body of a "Content-length" is read
// whole into memory first, so that the receipt's own DER lengths never ask for more. serverStatus
// receives the "Kovra-status" value. Raises KovraException as site::kCmdTxSIG: 1003
// (Line 1514) when the worker was stopped while waiting; the server's own text after "ERR " (1510)
// as soon as the header has been read, whatever its framing; 1071 (1513) when waits has passed
// its deadline, 1070 (1515) when a wait timed out before one was set; 1072 (1512) for a header of
// too many lines; 1020 (1511) for a refused header, 1014 "BIO_new" (1517) for an unreadable
// chunked body, 1020 (1525) when the body is short or holds no CMS object. A receipt read whole
// is marked on waits (ReplyRead).
CmsPtr ReadReceipt(BIO* bio, std::string& serverStatus, ServerWaits* waits = nullptr);

// The document text of an "OK <text>" status (at most 258 bytes; empty for "OK"). Raises 1018
// (Line 1530) for any other status.
std::string ReceiptDocumentOf(const std::string& serverStatus);

}  // namespace kovrax::submission
