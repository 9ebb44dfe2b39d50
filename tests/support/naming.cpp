/*
 * Turns resolutions and integers into short test-case names.
 */
#include "naming.h"

#include "oracle.h"

namespace voktest {

std::string NameOf(VokTimerResolution res)
{
    return std::to_string(IncrementOf(res)) + "ms";
}

std::string NameOf(int number)
{
    // Widening before the negation keeps INT_MIN from overflowing.
    return number < 0 ? "m" + std::to_string(-static_cast<long long>(number)) : std::to_string(number);
}

} // namespace voktest
