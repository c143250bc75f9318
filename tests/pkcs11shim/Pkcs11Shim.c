/* A PKCS#11 module for tests that forwards to a real one (SoftHSM2 by default) and changes what
 * the tests need a real card or reader for. What it changes is read, at every call that it
 * changes, from the file named by KOVRAX_SHIM_CONTROL, one "name=value" a line:
 *
 *   set_flags=HEX       token flags added (CKF_USER_PIN_FINAL_TRY, CKF_PROTECTED_AUTHENTICATION_PATH, ...)
 *   clear_flags=HEX     token flags taken away
 *   hidden=1            no token is present: a card not yet in its reader
 *   events=1            C_WaitForSlotEvent reports the token coming and going (else: not supported)
 *   pinpad_pin=PIN      C_Login without a PIN (a PIN pad) logs in with this PIN ...
 *   pinpad_release=PATH ... once this file exists (at most two minutes), as a voter typing on the pad
 *
 * With CKF_USER_PIN_LOCKED among set_flags every C_Login answers CKR_PIN_LOCKED. The real module
 * is KOVRAX_SHIM_TARGET, or SoftHSM2's. */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static CK_FUNCTION_LIST shim;
static CK_FUNCTION_LIST_PTR real;
static int lastHidden = -1; /* what slot events last reported */
static volatile int finalized = 1;

struct control {
  CK_FLAGS setFlags, clearFlags;
  int hidden, events;
  char pinpadPin[64];
  char pinpadRelease[512];
};

static void read_control(struct control* c) {
  memset(c, 0, sizeof *c);
  const char* path = getenv("KOVRAX_SHIM_CONTROL");
  FILE* f = path ? fopen(path, "r") : NULL;
  if (!f) return;
  char line[600];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = '\0';
    char* eq = strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    const char* v = eq + 1;
    if (strcmp(line, "set_flags") == 0)
      c->setFlags = strtoul(v, NULL, 16);
    else if (strcmp(line, "clear_flags") == 0)
      c->clearFlags = strtoul(v, NULL, 16);
    else if (strcmp(line, "hidden") == 0)
      c->hidden = atoi(v);
    else if (strcmp(line, "events") == 0)
      c->events = atoi(v);
    else if (strcmp(line, "pinpad_pin") == 0)
      snprintf(c->pinpadPin, sizeof c->pinpadPin, "%s", v);
    else if (strcmp(line, "pinpad_release") == 0)
      snprintf(c->pinpadRelease, sizeof c->pinpadRelease, "%s", v);
  }
  fclose(f);
}

static void nap(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static CK_RV shim_Initialize(CK_VOID_PTR args) {
  CK_RV rv = real->C_Initialize(args);
  /* Already initialised: the test program uses the real module directly as well. */
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    struct control c;
    read_control(&c);
    lastHidden = c.hidden;
    finalized = 0;
  }
  return rv;
}

static CK_RV shim_Finalize(CK_VOID_PTR reserved) {
  finalized = 1;
  return real->C_Finalize(reserved);
}

static CK_RV shim_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  struct control c;
  read_control(&c);
  if (c.hidden && present) {
    if (!count) return CKR_ARGUMENTS_BAD;
    *count = 0;
    return CKR_OK;
  }
  return real->C_GetSlotList(present, list, count);
}

static CK_RV shim_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  struct control c;
  read_control(&c);
  CK_RV rv = real->C_GetSlotInfo(slot, info);
  if (rv == CKR_OK && c.hidden) info->flags &= ~(CK_FLAGS)CKF_TOKEN_PRESENT;
  return rv;
}

static CK_RV shim_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  struct control c;
  read_control(&c);
  if (c.hidden) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = real->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK) info->flags = (info->flags | c.setFlags) & ~c.clearFlags;
  return rv;
}

static CK_RV shim_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                              CK_SESSION_HANDLE_PTR session) {
  struct control c;
  read_control(&c);
  if (c.hidden) return CKR_TOKEN_NOT_PRESENT;
  return real->C_OpenSession(slot, flags, app, notify, session);
}

static CK_RV shim_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  struct control c;
  read_control(&c);
  if (c.setFlags & CKF_USER_PIN_LOCKED) return CKR_PIN_LOCKED;
  if (pin == NULL && c.pinpadPin[0]) {
    for (int i = 0; i < 6000 && c.pinpadRelease[0] && access(c.pinpadRelease, F_OK) != 0; ++i) nap(20);
    return real->C_Login(session, user, (CK_UTF8CHAR_PTR)c.pinpadPin, strlen(c.pinpadPin));
  }
  return real->C_Login(session, user, pin, len);
}

static CK_RV shim_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
  (void)reserved;
  struct control c;
  read_control(&c);
  if (!c.events) return CKR_FUNCTION_NOT_SUPPORTED;
  for (;;) {
    if (finalized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    read_control(&c);
    if (c.hidden != lastHidden) {
      lastHidden = c.hidden;
      CK_ULONG n = 1;
      CK_SLOT_ID first = 0;
      real->C_GetSlotList(CK_FALSE, &first, &n);
      if (slot) *slot = first;
      return CKR_OK;
    }
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    nap(20);
  }
}

static CK_RV shim_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

static int load_real(void) {
  if (real) return 1;
  const char* target = getenv("KOVRAX_SHIM_TARGET");
  if (!target || !*target) target = "/usr/lib/softhsm/libsofthsm2.so";
  void* handle = dlopen(target, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) return 0;
  CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(handle, "C_GetFunctionList");
  CK_FUNCTION_LIST_PTR list = NULL;
  if (!get || get(&list) != CKR_OK || !list) return 0;
  real = list;
  shim = *list;
  shim.C_GetFunctionList = shim_GetFunctionList;
  shim.C_Initialize = shim_Initialize;
  shim.C_Finalize = shim_Finalize;
  shim.C_GetSlotList = shim_GetSlotList;
  shim.C_GetSlotInfo = shim_GetSlotInfo;
  shim.C_GetTokenInfo = shim_GetTokenInfo;
  shim.C_OpenSession = shim_OpenSession;
  shim.C_Login = shim_Login;
  shim.C_WaitForSlotEvent = shim_WaitForSlotEvent;
  return 1;
}

static CK_RV shim_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  if (!load_real()) return CKR_GENERAL_ERROR;
  *list = &shim;
  return CKR_OK;
}

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return shim_GetFunctionList(list);
}
