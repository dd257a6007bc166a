// Helpers for the shell tests: the shared file, wait and environment helpers.
#pragma once

#include "tests/support/Processes.h"
#include "tests/support/TestFiles.h"

namespace castavel::shelltest {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TEnvGuard;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

}  // namespace castavel::shelltest
