// The desktop's loop keeps the same contract as the headless one.
#include "platform/linux-desktop/GlibLoop.h"
#include "tests/platform/EventLoopContract.h"

namespace castavel {
namespace {

INSTANTIATE_TEST_SUITE_P(Glib, EventLoopContract, ::testing::Values(&MakeGlibLoopBackend));

}  // namespace
}  // namespace castavel
