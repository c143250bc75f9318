/* A PKCS#11 module for tests that forwards to a real one (SoftHSM2 by default) and changes what
 * the tests need a real card or reader for. What it changes is read, at every call that it
 * changes, from the file named by KOVRAX_SHIM_CONTROL, one "name=value" a line:
 *
 *   set_flags=HEX       token flags added (CKF_USER_PIN_FINAL_TRY, CKF_PROTECTED_AUTHENTICATION_PATH, ...)
 *   clear_flags=HEX     token flags taken away
 *   hidden=1            no token is present: a card not yet in its reader
 *   view=LABEL,...      readers (slots kShimReaderSlot, +1, ...) in this order, each holding the real
 *                       token of that label, or none for an empty entry or "-"; tokens not named
 *                       are absent. Changing a label swaps the card in that reader.
 *   find_fails=1        C_FindObjectsInit answers CKR_DEVICE_ERROR (a card that fails a read)
 *   sign_fails=HEX      C_Sign answers this CK_RV once the real one ended the operation (a card
 *                       that fails, or goes, in the middle of a signature)
 *   events=1            C_WaitForSlotEvent reports the token coming and going, one reader per
 *                       event (else: not supported)
 *   pinpad_pin=PIN      C_Login without a PIN (a PIN pad) logs in with this PIN ...
 *   pinpad_release=PATH ... once this file exists (at most two minutes), as a voter typing on the pad
 *
 * With CKF_USER_PIN_LOCKED among set_flags every C_Login answers CKR_PIN_LOCKED. The real module
 * is KOVRAX_SHIM_TARGET, or SoftHSM2's. kovrax_shim_count("C_FindObjectsInit") (or
 * "C_OpenSession", "C_GetTokenInfo") says how often the program called it through the module. */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define kShimReaderSlot 0x4b00UL
#define kShimReaders 8

static CK_FUNCTION_LIST shim;
static CK_FUNCTION_LIST_PTR real;
static volatile int finalized = 1;
static long findObjectsInits, openSessions, tokenInfos;

struct control {
  CK_FLAGS setFlags, clearFlags;
  int hidden, events, findFails;
  CK_RV signFails;
  int haveView, readers;
  char view[kShimReaders][33];
  char pinpadPin[64];
  char pinpadRelease[512];
};

/* What slot events last reported. */
static int lastHidden = -1;
static char lastView[kShimReaders][33];

static void read_view(struct control* c, char* v) {
  c->haveView = 1;
  for (char* entry = v; entry && c->readers < kShimReaders; ++c->readers) {
    char* comma = strchr(entry, ',');
    if (comma) *comma = '\0';
    snprintf(c->view[c->readers], sizeof c->view[0], "%s", strcmp(entry, "-") == 0 ? "" : entry);
    entry = comma ? comma + 1 : NULL;
  }
}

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
    char* v = eq + 1;
    if (strcmp(line, "set_flags") == 0)
      c->setFlags = strtoul(v, NULL, 16);
    else if (strcmp(line, "clear_flags") == 0)
      c->clearFlags = strtoul(v, NULL, 16);
    else if (strcmp(line, "hidden") == 0)
      c->hidden = atoi(v);
    else if (strcmp(line, "events") == 0)
      c->events = atoi(v);
    else if (strcmp(line, "find_fails") == 0)
      c->findFails = atoi(v);
    else if (strcmp(line, "sign_fails") == 0)
      c->signFails = strtoul(v, NULL, 16);
    else if (strcmp(line, "view") == 0)
      read_view(c, v);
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

static void count(long* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

__attribute__((visibility("default"))) long kovrax_shim_count(const char* call) {
  long* counter = strcmp(call, "C_FindObjectsInit") == 0 ? &findObjectsInits
                  : strcmp(call, "C_OpenSession") == 0   ? &openSessions
                  : strcmp(call, "C_GetTokenInfo") == 0  ? &tokenInfos
                                                         : NULL;
  return counter ? __atomic_load_n(counter, __ATOMIC_RELAXED) : -1;
}

/* ---- readers of a view over the real module's tokens ---- */

static void label_of(const CK_TOKEN_INFO* info, char out[33]) {
  memcpy(out, info->label, 32);
  out[32] = '\0';
  for (int i = 31; i >= 0 && (out[i] == ' ' || out[i] == '\0'); --i) out[i] = '\0';
}

/* The real slot whose token has this label. */
static int real_slot_of(const char* label, CK_SLOT_ID* out) {
  if (!label[0]) return 0;
  CK_SLOT_ID slots[64];
  CK_ULONG n = 64;
  if (real->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) return 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO info;
    char l[33];
    if (real->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    label_of(&info, l);
    if (strcmp(l, label) == 0) {
      *out = slots[i];
      return 1;
    }
  }
  return 0;
}

/* The real slot behind a slot the program was given. */
static CK_RV to_real(const struct control* c, CK_SLOT_ID slot, CK_SLOT_ID* out) {
  if (!c->haveView) {
    *out = slot;
    return CKR_OK;
  }
  if (slot < kShimReaderSlot || slot >= kShimReaderSlot + (CK_ULONG)c->readers) return CKR_SLOT_ID_INVALID;
  return real_slot_of(c->view[slot - kShimReaderSlot], out) ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

static CK_SLOT_ID to_reader(const struct control* c, CK_SLOT_ID realSlot) {
  if (!c->haveView) return realSlot;
  for (int i = 0; i < c->readers; ++i) {
    CK_SLOT_ID s;
    if (real_slot_of(c->view[i], &s) && s == realSlot) return kShimReaderSlot + (CK_ULONG)i;
  }
  return realSlot;
}

/* ---- the changed calls ---- */

static CK_RV shim_Initialize(CK_VOID_PTR args) {
  CK_RV rv = real->C_Initialize(args);
  /* Already initialised: the test program uses the real module directly as well. */
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    struct control c;
    read_control(&c);
    lastHidden = c.hidden;
    memcpy(lastView, c.view, sizeof lastView);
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
  if (!count) return CKR_ARGUMENTS_BAD;
  if (c.hidden && present) {
    *count = 0;
    return CKR_OK;
  }
  if (!c.haveView) return real->C_GetSlotList(present, list, count);
  CK_SLOT_ID readers[kShimReaders];
  CK_ULONG n = 0;
  for (int i = 0; i < c.readers; ++i) {
    CK_SLOT_ID s;
    if (!present || real_slot_of(c.view[i], &s)) readers[n++] = kShimReaderSlot + (CK_ULONG)i;
  }
  if (list && *count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list) memcpy(list, readers, n * sizeof readers[0]);
  *count = n;
  return CKR_OK;
}

static CK_RV shim_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  struct control c;
  read_control(&c);
  CK_SLOT_ID r;
  CK_RV rv = to_real(&c, slot, &r);
  if (rv == CKR_TOKEN_NOT_PRESENT && info) { /* an empty reader */
    memset(info->slotDescription, ' ', sizeof info->slotDescription);
    memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    info->hardwareVersion.major = info->hardwareVersion.minor = 0;
    info->firmwareVersion = info->hardwareVersion;
    return CKR_OK;
  }
  if (rv != CKR_OK) return rv;
  rv = real->C_GetSlotInfo(r, info);
  if (rv == CKR_OK && c.hidden) info->flags &= ~(CK_FLAGS)CKF_TOKEN_PRESENT;
  return rv;
}

static CK_RV shim_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  count(&tokenInfos);
  struct control c;
  read_control(&c);
  if (c.hidden) return CKR_TOKEN_NOT_PRESENT;
  CK_SLOT_ID r;
  CK_RV rv = to_real(&c, slot, &r);
  if (rv != CKR_OK) return rv;
  rv = real->C_GetTokenInfo(r, info);
  if (rv == CKR_OK) info->flags = (info->flags | c.setFlags) & ~c.clearFlags;
  return rv;
}

static CK_RV shim_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  struct control c;
  read_control(&c);
  CK_SLOT_ID r;
  CK_RV rv = to_real(&c, slot, &r);
  return rv != CKR_OK ? rv : real->C_GetMechanismList(r, list, count);
}

static CK_RV shim_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  struct control c;
  read_control(&c);
  CK_SLOT_ID r;
  CK_RV rv = to_real(&c, slot, &r);
  return rv != CKR_OK ? rv : real->C_GetMechanismInfo(r, type, info);
}

static CK_RV shim_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                              CK_SESSION_HANDLE_PTR session) {
  count(&openSessions);
  struct control c;
  read_control(&c);
  if (c.hidden) return CKR_TOKEN_NOT_PRESENT;
  CK_SLOT_ID r;
  CK_RV rv = to_real(&c, slot, &r);
  return rv != CKR_OK ? rv : real->C_OpenSession(r, flags, app, notify, session);
}

static CK_RV shim_CloseAllSessions(CK_SLOT_ID slot) {
  struct control c;
  read_control(&c);
  CK_SLOT_ID r;
  CK_RV rv = to_real(&c, slot, &r);
  return rv != CKR_OK ? rv : real->C_CloseAllSessions(r);
}

static CK_RV shim_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  CK_RV rv = real->C_GetSessionInfo(session, info);
  if (rv == CKR_OK) {
    struct control c;
    read_control(&c);
    info->slotID = to_reader(&c, info->slotID);
  }
  return rv;
}

static CK_RV shim_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG n) {
  count(&findObjectsInits);
  struct control c;
  read_control(&c);
  if (c.findFails) return CKR_DEVICE_ERROR;
  return real->C_FindObjectsInit(session, templ, n);
}

static CK_RV shim_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
                        CK_ULONG_PTR sigLen) {
  CK_RV rv = real->C_Sign(session, data, len, sig, sigLen);
  struct control c;
  read_control(&c);
  return c.signFails && sig ? c.signFails : rv;
}

static CK_RV shim_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  struct control c;
  read_control(&c);
  if (c.setFlags & CKF_USER_PIN_LOCKED) return CKR_PIN_LOCKED;
  if (pin == NULL && c.pinpadPin[0]) {
    /* A pad nobody typed on gives up, as a reader does: a voter told only after the login
       would never have typed. */
    int typed = !c.pinpadRelease[0];
    for (int i = 0; i < 500 && !typed; ++i) {
      typed = access(c.pinpadRelease, F_OK) == 0;
      if (!typed) nap(20);
    }
    if (!typed) return CKR_FUNCTION_CANCELED;
    return real->C_Login(session, user, (CK_UTF8CHAR_PTR)c.pinpadPin, strlen(c.pinpadPin));
  }
  return real->C_Login(session, user, pin, len);
}

/* The slot of the next change since the last event, if any. */
static int next_event(const struct control* c, CK_SLOT_ID* slot) {
  if (c->hidden != lastHidden) {
    lastHidden = c->hidden;
    CK_ULONG n = 1;
    CK_SLOT_ID first = kShimReaderSlot;
    if (!c->haveView) real->C_GetSlotList(CK_FALSE, &first, &n);
    *slot = first;
    return 1;
  }
  for (int i = 0; i < kShimReaders; ++i) {
    if (strcmp(c->view[i], lastView[i]) == 0) continue;
    memcpy(lastView[i], c->view[i], sizeof lastView[i]);
    *slot = kShimReaderSlot + (CK_ULONG)i;
    return 1;
  }
  return 0;
}

static CK_RV shim_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
  (void)reserved;
  struct control c;
  read_control(&c);
  if (!c.events) return CKR_FUNCTION_NOT_SUPPORTED;
  for (;;) {
    if (finalized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    read_control(&c);
    CK_SLOT_ID changed = 0;
    if (next_event(&c, &changed)) {
      if (slot) *slot = changed;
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
  shim.C_GetMechanismList = shim_GetMechanismList;
  shim.C_GetMechanismInfo = shim_GetMechanismInfo;
  shim.C_OpenSession = shim_OpenSession;
  shim.C_CloseAllSessions = shim_CloseAllSessions;
  shim.C_GetSessionInfo = shim_GetSessionInfo;
  shim.C_FindObjectsInit = shim_FindObjectsInit;
  shim.C_Login = shim_Login;
  shim.C_Sign = shim_Sign;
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
