/* demo.c - a first look at voktimer: one timer and one clock pulse. */
#include <stdio.h>
#include <unistd.h>

#include "voktimer.h"

static void OnExpiry(int tnum, void* pContext)
{
    int* pCount = (int*)pContext;
    ++*pCount;
    printf("timer %d expired (%d)\n", tnum, *pCount);
    tw_set(tnum, 500); /* periodic: re-arm from the callback */
}

static void OnPulse(VokTimerClockPulse cp, int nState, void* pContext)
{
    (void)cp;
    (void)pContext;
    printf("1 s pulse is now %d\n", nState);
}

int main(void)
{
    int nExpiries = 0;
    if (VokTimerInit(8, VTR_25ms) == 0)
        return 1;
    VokRegisterTimerCallback(0, OnExpiry, &nExpiries);
    VokRegisterClockPulseCallback(VTCP_1000ms, OnPulse, NULL);
    tf_set(0);
    tw_set(0, 500);
    sleep(3);
    VokTimerRelease();
    printf("%d expiries in 3 s\n", nExpiries);
    return nExpiries >= 5 ? 0 : 1;
}
