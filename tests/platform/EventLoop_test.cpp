/*
 * Runs the shared event loop contract against the poll backend.
 */
#include "tests/platform/EventLoopContract.h"

namespace castavel {
namespace {

INSTANTIATE_TEST_SUITE_P(Poll, EventLoopContract, ::testing::Values(&MakePollLoopBackend));

}  // namespace
}  // namespace castavel
