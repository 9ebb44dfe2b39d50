/* oneshot.c - run one timer once: flag first, then the word; the callback
 * reports the expiry, and the timer then reads as expired (flag 1, word 0). */
#include <stdio.h>
#include <unistd.h>

#include <voktimer/voktimer.h>

enum { kHeater = 0 };

static void OnHeaterDone(int tnum, void* context)
{
    int* expiries = context; /* tick thread, lock held: keep it short */
    ++*expiries;
    printf("timer %d: heating time is over\n", tnum);
}

int main(void)
{
    int expiries = 0;
    if (VokTimerInit(4, VTR_10ms) == 0)
        return 1;
    VokRegisterTimerCallback(kHeater, OnHeaterDone, &expiries);
    tf_set(kHeater);
    tw_set(kHeater, 300);
    while (tw_read(kHeater) != 0) /* polling works as well as the callback */
        usleep(20 * 1000);
    printf("flag %d, word %lu: expired\n", tf_test(kHeater), tw_read(kHeater));
    VokTimerRelease(); /* after it returns no callback runs: expiries is final */
    return expiries == 1 ? 0 : 1;
}
