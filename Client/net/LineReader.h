// The TLS stream's line reader: a filter BIO whose BIO_gets reads the server's reply a line at a time.
#pragma once
#include <openssl/bio.h>

namespace kovrax {

// Makes the filter's BIO method, kept for the life of the process; raises KovraException 1008
// when it cannot be made. Calling it again is harmless.
void RegisterLineReader();

// Line reader reading one byte per BIO_read of bio: stores the bytes up to a line feed, which
// becomes NUL (a CR before it stays), or size bytes followed by NUL, so buf holds size + 1
// bytes; returns the count stored before the NUL, or -1 as soon as a read does not return
// exactly one byte (end of stream, error, retry; what was read is lost to the caller).
// Through NewLineReaderBio it is BIO_gets of a filter whose BIO_read, BIO_write and BIO_ctrl
// pass through to the next BIO unbuffered (BIO_get_ssl, BIO_do_handshake work through it).
int SslBioGets(BIO* bio, char* buf, int size);
BIO* NewLineReaderBio();  // push it over the TLS BIO: BIO_push(NewLineReaderBio(), sslBio)

}  // namespace kovrax
