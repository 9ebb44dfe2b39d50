/* consumer.c - a C program built against an installed voktimer through
 * pkg-config: one 50 ms timer, polled to expiry and seen by its callback,
 * and an on-delay block of <voktimer/iec.h> beside it. */
#define _POSIX_C_SOURCE 200809L /* nanosleep under strict C99 */
#include <stdio.h>
#include <time.h>

#include <voktimer/iec.h>
#include <voktimer/voktimer.h>

static int g_nExpiries; /* read after VokTimerRelease, which joins the tick thread */

static void OnExpiry(int tnum, void* pContext)
{
    (void)tnum;
    (void)pContext;
    ++g_nExpiries;
}

int main(void)
{
    const struct timespec tsPause = {0, 10000000L}; /* 10 ms */
    int nWaits = 0;
    VOK_TON ton;
    VokTONInit(&ton);
    if (VokTimerInit(4, VTR_10ms) != 4)
        return 1;
    VokRegisterTimerCallback(2, OnExpiry, NULL);
    tf_set(2);
    tw_set(2, 50);
    VokTON(&ton, 1, 50);
    while ((tw_read(2) != 0 || !ton.Q) && nWaits++ < 6000) {
        nanosleep(&tsPause, NULL);
        VokTON(&ton, 1, 50);
    }
    VokTimerRelease();
    printf("consumer.c: %d expiry, TON.Q %d\n", g_nExpiries, ton.Q);
    return g_nExpiries == 1 && ton.Q ? 0 : 1;
}
