/* A PKCS#11 module of a user's own choosing: no module at all, only a constructor that leaves a
   mark naming the uid it ran as, in the file that KOVRAX_TEST_MARK names. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMark(void) {
  const char* path = getenv("KOVRAX_TEST_MARK");
  if (!path) return;
  FILE* f = fopen(path, "w");
  if (!f) return;
  fprintf(f, "loaded as uid %d\n", (int)getuid());
  fclose(f);
}
