// cmake --install into a temporary prefix: the self-contained folder, the link on the
// PATH, the systemd user unit and the autostart entry naming the installed program,
// and the installed service starting from there (in this process's network namespace).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/ServiceUnderTest.h"
#include "tests/support/TestFiles.h"

namespace castavel {
namespace {

// True only when stat succeeds on a regular file and the test process may execute it, so a
// directory named castavel or a dangling link both count as missing.
bool IsExecutable(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Follows every symbolic link in the path. A path that cannot be resolved gives the empty string,
// so a missing link never equals an existing program.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

TEST(InstallTest, InstallsASelfContainedFolderAndTheInstalledServiceRuns) {
  CASTAVEL_REQUIRE_NET_NAMESPACE();
  // mkdtemp rewrites the six X characters in place, so the pattern must be a writable array;
  // afterwards it holds the name of the directory it created.
  char pattern[] = "/tmp/castavel-install-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string prefix = root + "/prefix";
  const std::string folder = prefix + "/lib/castavel";

  testsupport::TSpawn install;
  install.Program = CMAKE_COMMAND_PATH;
  // Copies from the build tree into the prefix under root, so nothing outside the temporary
  // directory is touched.
  install.Args = {"--install", CASTAVEL_BUILD_DIR, "--prefix", prefix};
  // cmake --install puts DESTDIR in front of the prefix, so an inherited value would move the
  // files away from where the checks below look.
  install.Env = testsupport::EnvironmentWithout({"DESTDIR="});
  install.StdoutPath = root + "/install.out";
  install.StderrPath = root + "/install.err";
  std::string error;
  pid_t installer = testsupport::Spawn(install, &error);
  ASSERT_GT(installer, 0) << error;
  // A run that does not end within 60 seconds is not Clean, and the assertion then prints both
  // captured outputs.
  testsupport::TExit installed = testsupport::WaitExit(installer, std::chrono::seconds(60));
  ASSERT_TRUE(installed.Clean()) << installed.Describe() << "\n" << testsupport::ReadFile(root + "/install.out")
                                 << testsupport::ReadFile(root + "/install.err");

  EXPECT_TRUE(IsExecutable(folder + "/castavel"));
  // The player is checked only when the build produced it, so a build without it still passes.
  if (testsupport::Exists(std::string(CASTAVEL_BUILD_DIR) + "/bin/bin/Lumivex")) {
    EXPECT_TRUE(IsExecutable(folder + "/bin/Lumivex")) << "the player is not beside the service";
  }
  // The name on the PATH must resolve, through links, to the program inside the folder and not to
  // a second copy elsewhere.
  EXPECT_EQ(RealPath(prefix + "/bin/castavel"), RealPath(folder + "/castavel"));
  // The path is quoted as the unit and the entry must write it, so a prefix holding blanks stays
  // one word.
  const std::string program = "\"" + folder + "/castavel\"";
  std::string unit = testsupport::ReadFile(prefix + "/share/systemd/user/castavel.service");
  // Each line is looked up with its newline, so a longer value such as "Restart=on-failure-x" or a
  // truncated last line does not count as present.
  for (const std::string& line : {"ExecStart=" + program, std::string("Restart=on-failure"),
                                  std::string("KillSignal=SIGTERM"), std::string("KillMode=process"),
                                  std::string("WantedBy=default.target")})
    EXPECT_NE(unit.find(line + "\n"), std::string::npos) << line << " not in the unit:\n" << unit;
  std::string entry = testsupport::ReadFile(prefix + "/etc/xdg/autostart/castavel.desktop");
  for (const std::string& line : {std::string("[Desktop Entry]"), std::string("Type=Application"),
                                  "Exec=" + program})
    EXPECT_NE(entry.find(line + "\n"), std::string::npos) << line << " not in the entry:\n" << entry;

  // Started by its name on the PATH, as a session or the unit would.
  const std::string runtime = root + "/run";
  // The runtime directory must exist before the start, and mode 0700 keeps it to the test's user.
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  const char* path = std::getenv("PATH");
  testsupport::TSpawn start;
  start.Program = prefix + "/bin/castavel";
  // The first list removes inherited values and the second sets two anew: prefix/bin goes before
  // the test's own PATH, or before /usr/bin:/bin when PATH is unset, and no display variables
  // reach the service.
  start.Env = testsupport::EnvironmentWithout(
      {"XDG_RUNTIME_DIR=", "PATH=", "DISPLAY=", "WAYLAND_DISPLAY="},
      {"XDG_RUNTIME_DIR=" + runtime, "PATH=" + prefix + "/bin:" + (path ? path : "/usr/bin:/bin")});
  start.Cwd = root;
  start.StdoutPath = root + "/service.out";
  start.StderrPath = root + "/service.err";
  pid_t service = testsupport::Spawn(start, &error);
  ASSERT_GT(service, 0) << error;
  // "closed" is the answer before any report, so it shows that the installed copy both listens and
  // keeps its player state.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return testsupport::HttpBody("/bin/player/status.do") == "closed";
  })) << testsupport::ReadFile(root + "/service.err");
  // The file is looked for in the folder the link resolves to, not in prefix/bin where the program
  // was named.
  EXPECT_TRUE(testsupport::Exists(folder + "/home.xml")) << "home.xml is not beside the installed program";
  kill(service, SIGTERM);
  testsupport::TExit stopped = testsupport::WaitExit(service);
  EXPECT_TRUE(stopped.Clean()) << stopped.Describe();
  // When the wait above gave up, the process is killed outright and reaped, so it does not outlive
  // the test.
  if (!stopped.Reaped) {
    kill(service, SIGKILL);
    testsupport::WaitExit(service);
  }
  testsupport::RemoveTree(root);
}

}  // namespace
}  // namespace castavel
