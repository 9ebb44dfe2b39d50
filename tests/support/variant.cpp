// variant.cpp - what differs between the variants' test-support libraries:
// compiled once per variant, with VOKTIMER_TEST_DIAGNOSTIC from
// tests/CMakeLists.txt.
#include "capture.h"

namespace voktest {

const bool kDiagnostic = VOKTIMER_TEST_DIAGNOSTIC != 0;

} // namespace voktest
