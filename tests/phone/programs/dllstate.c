/* Korvel.dll in two processes: each process's library keeps its own state
 * while both drive the one phone. Started with "first" at 0 s and "second"
 * at 0.5 s on the lab phone:
 *   first: KVL_Init, sets 30 x 19200 kHz, sleeps 1 s;
 *   second: its library not initialised (the first's is), so it reads no
 *     speed and may not set one; after its own KVL_Init it reads the
 *     first's speed from the registers, sets 20 x 19200 kHz and ends with
 *     KVL_DeInit;
 *   first, after its sleep: still initialised, it reads the second's speed.
 * Returns 0, or the number of the first check that failed. */
#include "roles.h"

#define CRYSTAL_KHZ 19200

static int First(void) {
  if (KVL_Init() != 1) return 1;
  if (KVL_SetCPUSpeed(30, 0) != 1) return 2;
  if (KVL_GetCPUSpeed() != 30 * CRYSTAL_KHZ) return 3;
  Sleep(1000);
  if (KVL_GetCPUSpeed() != 20 * CRYSTAL_KHZ) return 4;
  KVL_DeInit();
  return 0;
}

static int Second(void) {
  if (KVL_GetCPUSpeed() != 0) return 11;     /* its registers are not mapped */
  if (KVL_SetCPUSpeed(20, 0) != 0) return 12; /* nothing identified in this process */
  if (KVL_Init() != 1) return 13;
  if (KVL_GetCPUSpeed() != 30 * CRYSTAL_KHZ) return 14;
  if (KVL_SetCPUSpeed(20, 0) != 1) return 15;
  KVL_DeInit();
  if (KVL_GetCPUSpeed() != 0) return 16;
  return 0;
}
