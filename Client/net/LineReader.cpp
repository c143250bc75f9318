// The line reader filter over the TLS BIO.
#include "net/LineReader.h"

#include <cstring>

#include "base/KovraException.h"
#include "base/Messages.h"

namespace kovrax {
namespace {

// Retry flags are cleared first and copied back after the call, so a caller of this filter sees
// the next BIO's retry state.
int LineReaderWrite(BIO* b, const char* data, int len) {
  BIO* next = BIO_next(b);
  if (!next) return 0;
  BIO_clear_retry_flags(b);
  int r = BIO_write(next, data, len);
  BIO_copy_next_retry(b);
  return r;
}

int LineReaderRead(BIO* b, char* data, int len) {
  BIO* next = BIO_next(b);
  if (!next) return 0;
  BIO_clear_retry_flags(b);
  int r = BIO_read(next, data, len);
  BIO_copy_next_retry(b);
  return r;
}

int LineReaderPuts(BIO* b, const char* text) { return LineReaderWrite(b, text, static_cast<int>(std::strlen(text))); }

// Without a next BIO this returns -1, like SslBioGets, while read and write return 0.
int LineReaderGets(BIO* b, char* buf, int size) {
  BIO* next = BIO_next(b);
  if (!next) return -1;
  BIO_clear_retry_flags(b);
  int r = SslBioGets(next, buf, size);
  BIO_copy_next_retry(b);
  return r;
}

long LineReaderCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_PUSH:
    case BIO_CTRL_POP: return 0;  // about this filter's place in the chain, not for the TLS BIO below
    // The filter keeps no state of its own, so a duplicate needs nothing copied.
    case BIO_CTRL_DUP: return 1;
    default: {
      BIO* next = BIO_next(b);
      if (!next) return 0;
      BIO_clear_retry_flags(b);
      long r = BIO_ctrl(next, cmd, num, ptr);
      BIO_copy_next_retry(b);
      return r;
    }
  }
}

long LineReaderCallbackCtrl(BIO* b, int cmd, BIO_info_cb* fp) {
  BIO* next = BIO_next(b);
  return next ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

// The BIO is marked initialised at once because there is no data to set up; destroy has nothing to
// free.
int LineReaderCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int LineReaderDestroy(BIO*) { return 1; }

// Made once and kept for the life of the process: BIOs of it may outlive any owner.
BIO_METHOD* LineReaderMethod() {
  // The static lambda runs once; if any setter fails, the method is freed and null is kept for
  // good, so RegisterLineReader raises and NewLineReaderBio returns null.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "kovrax line reader");
    if (m && (!BIO_meth_set_write(m, LineReaderWrite) || !BIO_meth_set_read(m, LineReaderRead) ||
              !BIO_meth_set_puts(m, LineReaderPuts) || !BIO_meth_set_gets(m, LineReaderGets) ||
              !BIO_meth_set_ctrl(m, LineReaderCtrl) || !BIO_meth_set_callback_ctrl(m, LineReaderCallbackCtrl) ||
              !BIO_meth_set_create(m, LineReaderCreate) || !BIO_meth_set_destroy(m, LineReaderDestroy))) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

}  // namespace

void RegisterLineReader() {
  if (!LineReaderMethod()) KOVRA_RAISE(MsgOutOfMemory, site::kAfterCreateLineReader);
}

// Reading one byte at a time takes nothing past the line feed from the TLS BIO, so the rest of the
// reply stays there for the next read. With size 2 and "abc\n" coming in, the loop stops at i ==
// 2, buf becomes "ab" and NUL, 2 is returned, and "c\n" is left for the next call.
int SslBioGets(BIO* bio, char* buf, int size) {
  if (!bio || !buf) return -1;
  int i = 0;
  while (i < size) {
    if (BIO_read(bio, buf + i, 1) != 1) return -1;
    if (buf[i] == '\n') break;
    ++i;
  }
  buf[i] = '\0';
  return i;
}

BIO* NewLineReaderBio() {
  BIO_METHOD* method = LineReaderMethod();
  return method ? BIO_new(method) : nullptr;
}

}  // namespace kovrax
