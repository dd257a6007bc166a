// The main() of the suites that run inside a private network namespace.
#include "tests/support/NetNamespace.h"

int main(int argc, char** argv) { return castavel::testsupport::RunTestsInNetNamespace(argc, argv); }
