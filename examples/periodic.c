/* periodic.c - a timer that re-arms itself from its own callback every
 * 100 ms. The next countdown starts with the next tick, so the period is
 * exact in ticks and does not drift. */
#include <stdio.h>
#include <unistd.h>

#include <voktimer/voktimer.h>

enum { kBlinker = 0, kPeriodMs = 100, kBlinks = 10 };

static void OnBlink(int tnum, void* context)
{
    int* blinks = context;
    if (++*blinks < kBlinks)
        tw_set(tnum, kPeriodMs); /* again in 100 ms */
    else
        tf_clear(tnum); /* stop: the flag goes to 0 */
    printf("blink %d\n", *blinks);
}

int main(void)
{
    int blinks = 0;
    if (VokTimerInit(1, VTR_25ms) == 0)
        return 1;
    VokRegisterTimerCallback(kBlinker, OnBlink, &blinks);
    tf_set(kBlinker);
    tw_set(kBlinker, kPeriodMs);
    while (tf_test(kBlinker)) /* the last callback clears the flag */
        usleep(20 * 1000);
    VokTimerRelease();
    return blinks == kBlinks ? 0 : 1;
}
