// A private network namespace for a whole test process, so tests that use the
// service's fixed ports (TCP/UDP 9527, UDP 1980, UDP 19800) never meet another test
// process, a second test run or a service running on the machine.
//
// How: a suite links castavel_test_main (see castavel_add_test_suite(... NET_NAMESPACE
// ...)), whose main() calls RunTestsInNetNamespace. That starts a copy of the test
// binary, with the same arguments, made straight into a new network namespace (root:
// CLONE_NEWNET; anyone else: CLONE_NEWUSER | CLONE_NEWNET, ids mapped to themselves),
// with loopback up (127.0.0.1 and ::1) before the copy runs. The first process only
// relays signals, waits, ends whatever the copy left behind in the namespace (detached
// players, say) and exits as the copy did. CTest runs one test per process, so every
// test gets a namespace of its own; run directly, the binary's tests share one.
//
// Where neither kind of namespace can be made, the tests run in the machine's own
// namespace and every test that needs one skips with NetNamespaceProblem():
//   CASTAVEL_REQUIRE_NET_NAMESPACE();   // first line of SetUp or of a test
//
// CASTAVEL_TEST_NETNS=off in the environment runs without a namespace (for a debugger);
// tests that need one then skip.
//
// Processes started by a test (with posix_spawn, fork, ...) share the namespace, and
// so do files: the runtime directory, home.xml and X11's /tmp/.X11-unix sockets work as
// before; abstract Unix sockets (an X server or D-Bus bus started outside, listening
// only on an abstract address) do not cross, so start such helpers inside the test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace castavel::testsupport {

// The main() of a suite that needs the namespace. Thread: the main thread, first thing.
int RunTestsInNetNamespace(int argc, char** argv);

// True in the copy that runs inside a private network namespace made by
// RunTestsInNetNamespace.
bool InPrivateNetNamespace();

// Why this process is not in a private namespace ("" when it is): a sentence for a skip.
std::string NetNamespaceProblem();

// Processes other than this one whose network namespace is this process's; empty
// when this process is not in a private namespace (never lists the machine's).
std::vector<pid_t> OtherProcessesInOurNetNamespace();

// SIGKILLs every process OtherProcessesInOurNetNamespace lists and reaps those that are
// our children. Only in a private namespace; elsewhere it does nothing.
void KillOtherProcessesInOurNetNamespace();

}  // namespace castavel::testsupport

// First statement of a SetUp or a test body that needs the private namespace.
#define CASTAVEL_REQUIRE_NET_NAMESPACE()                                  \
  do {                                                                    \
    if (!::castavel::testsupport::InPrivateNetNamespace())                \
      GTEST_SKIP() << ::castavel::testsupport::NetNamespaceProblem();     \
  } while (false)
