/* pulse.c - poll a clock-pulse bit, as a controller's scan loop would: the
 * 250 ms bit is 0 for 250 ms, then 1 for 250 ms, and so on. cp_test never
 * waits for the tick thread. */
#include <stdio.h>
#include <unistd.h>

#include <voktimer/voktimer.h>

int main(void)
{
    int previous = 0;
    int edges = 0;
    if (VokTimerInit(0, VTR_10ms) == 0)
        return 1;
    while (edges < 4) { /* two full periods: 1 s */
        const int lamp = cp_test(VTCP_250ms);
        if (lamp != previous) {
            printf("250 ms pulse: %s\n", lamp ? "on" : "off");
            previous = lamp;
            ++edges;
        }
        usleep(5 * 1000);
    }
    VokTimerRelease();
    return 0;
}
