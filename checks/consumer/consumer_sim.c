/* consumer_sim.c - a C program built against an installed voktimer's
 * virtual-time file: one 50 ms timer, run out by advancing the clock. */
#include <stdio.h>

#include <voktimer/voktimersim.h>

static int g_nExpiries; /* VokTimerAdvance returns after the tick's callbacks */

static void OnExpiry(int tnum, void* pContext)
{
    (void)tnum;
    (void)pContext;
    ++g_nExpiries;
}

int main(void)
{
    if (VokTimerInit(4, VTR_10ms) != 4)
        return 1;
    VokRegisterTimerCallback(2, OnExpiry, NULL);
    tf_set(2);
    tw_set(2, 50);
    VokTimerAdvance(40);
    const int nEarly = g_nExpiries;
    VokTimerAdvance(10);
    VokTimerRelease();
    printf("consumer_sim.c: %d expiry at %llu ms\n", g_nExpiries, VokTimerNow());
    return nEarly == 0 && g_nExpiries == 1 ? 0 : 1;
}
