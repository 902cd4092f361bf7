#include "launch/command_resolution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "launch/environment.h"
#include "testing/launch_fixture.h"

namespace vestry {
namespace {

using launch_test::LaunchTest;
namespace fs = std::filesystem;

class Resolution : public LaunchTest {};

std::string Upper(std::string text) {
  for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return text;
}

struct Case {
  const char* name;
  const char* path;  ///< PATH for the case ("" unset)
  int kind;
  const char* found;  ///< relative to the root, or an absolute DOS name; "" when not found
};

TEST_F(Resolution, FindsComThenExeThenBatThenTheBareProgramHereThenAlongPath) {
  Make("FOO.COM");
  Make("FOO.EXE");
  Make("FOO.BAT");
  Make("BAR.EXE");
  Make("BAR.BAT");
  Make("BAZ.BAT");
  Make("tool", "#!/bin/sh\n", true);
  Make("plain");  // no execute bit: not a program
  Make("p1/ONLY.BAT");
  Make("p2/only.exe");
  Make("p2/later.com");
  Make("p1/sub/deep.exe");
  Make("sub/FOO.EXE");
  MakeDir("dir.exe");
  const std::string p1 = root_.string() + "/p1";
  const std::string p2 = root_.string() + "/p2";
  const std::string dosPath = ";C:\\nowhere;;" + Dos("p1") + ";" + Dos("p2") + "\\";
  const std::string linuxPath = "/nowhere::" + p1 + ":" + p2 + "/";
  const std::string longPath = std::string(4000 - p2.size() - 1, ';') + p2;
  const std::string longName(255, 'x');
  const Case cases[] = {
      {"foo", "", 1, "FOO.COM"},
      {"bar", "", 1, "BAR.EXE"},
      {"BAZ", "", 2, "BAZ.BAT"},
      {"tool", "", 1, "tool"},
      {"plain", "", 0, ""},
      {"foo.bat", "", 2, "foo.bat"},
      {"dir.exe", "", 0, ""},
      {"only", dosPath.c_str(), 2, "p1\\ONLY.BAT"},
      {"only", linuxPath.c_str(), 2, "p1\\ONLY.BAT"},
      {"later", linuxPath.c_str(), 1, "p2\\later.com"},
      {"later", longPath.c_str(), 1, "p2\\later.com"},
      {"later", "", 0, ""},
      // A drive or a directory in the name: never searched along PATH.
      {"sub\\foo", dosPath.c_str(), 1, "sub\\foo.EXE"},
      {"C:later", dosPath.c_str(), 0, ""},
      {"sub\\later", dosPath.c_str(), 0, ""},
      {"sub\\..\\foo", "", 1, "foo.COM"},
      {"*.EXE", "", -3, ""},
      {"sub\\", "", -3, ""},
      {"..x", "", -3, ""},
      {"D:FOO", "", -1, ""},
      {"\\nowhere\\foo", "", -2, ""},
      {longName.c_str(), dosPath.c_str(), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name).substr(0, 40) + " with PATH " +
                 std::string(c.path).substr(0, 60));
    if (*c.path != '\0') {
      setenv("PATH", c.path, 1);
    } else {
      unsetenv("PATH");
    }
    ShortStr name = c.name;
    EXPECT_EQ(ResolveProgram(name), c.kind);
    if (*c.found != '\0') {
      EXPECT_EQ(Upper(name.str()), Upper(Dos(c.found))) << "names match in any letter case";
    }
  }
}

TEST_F(Resolution, TakesTheCommandProcessorAndItsSwitchesFromComspec) {
  Make("COMMAND.COM");
  Make("bin/mysh", "", true);
  struct {
    std::string comspec;
    std::string processor;
    const char* switches;
  } cases[] = {
      {Dos("COMMAND.COM") + " /E:1024", Dos("COMMAND.COM"), "/E:1024 "},
      {"  " + Dos("command.com") + "/E:1024 /P", Dos("command.com"), "/E:1024 /P "},
      {root_.string() + "/bin/mysh -l", Dos("bin\\mysh"), "-l "},
      {root_.string() + "/bin/mysh", Dos("bin\\mysh"), ""},
      // A directory: refused as having no file name, its path kept.
      {Dos("bin\\"), Dos("bin\\"), ""},
      // A failed path check leaves no command processor, and COMMAND.COM is not tried.
      {"D:\\COMMAND.COM", "", ""},
      // Not found: COMMAND.COM as the search finds it (here, the current directory).
      {Dos("missing.com"), Dos("COMMAND.COM"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comspec);
    ResetCommandProcessor();
    setenv("COMSPEC", c.comspec.c_str(), 1);
    InitComspec();
    EXPECT_EQ(CommandProcessor.view(), c.processor);
    EXPECT_EQ(CommandProcessorArgs.view(), c.switches);
  }
}

TEST_F(Resolution, WithoutComspecOrCommandComTheShellIsTheCommandProcessor) {
  Make("bin/COMMAND.COM");
  Make("bin/myshell", "", true);
  setenv("PATH", (root_.string() + "/bin").c_str(), 1);
  InitComspec();
  EXPECT_EQ(CommandProcessor.view(), Dos("bin\\COMMAND.COM")) << "found along PATH";

  ResetCommandProcessor();
  unsetenv("PATH");
  setenv("SHELL", (root_.string() + "/bin/myshell").c_str(), 1);
  InitComspec();
  EXPECT_EQ(CommandProcessor.view(), Dos("bin\\myshell"));

  ResetCommandProcessor();
  unsetenv("SHELL");
  InitComspec();
  ShortStr sh = "/bin/sh";
  ASSERT_EQ(ResolveProgram(sh), 1);
  EXPECT_EQ(CommandProcessor, sh);
}

TEST_F(Resolution, PicksTheFirstWritableDirectoryForTheSwapFile) {
  MakeDir("tmp");
  MakeDir("temp");
  Make("afile");
  MakeDir("locked");
  fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const bool superuser = geteuid() == 0;  // writes anywhere: nothing is read-only to it
  struct {
    std::string tmp;
    std::string temp;
    std::string chosen;
  } cases[] = {
      {Dos("tmp"), Dos("temp"), Dos("tmp\\")},
      {Dos("TMP\\"), "", Dos("tmp\\")},
      {root_.string() + "/temp/", "", Dos("temp\\")},
      {Dos("afile"), Dos("temp"), Dos("temp\\")},
      {Dos("missing"), Dos("temp"), Dos("temp\\")},
      {superuser ? Dos("missing") : Dos("locked"), Dos("temp"), Dos("temp\\")},
      {"", "", Dos("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmp + " / " + c.temp);
    ResetLaunch();
    if (c.tmp.empty()) {
      unsetenv("TMP");
    } else {
      setenv("TMP", c.tmp.c_str(), 1);
    }
    if (c.temp.empty()) {
      unsetenv("TEMP");
    } else {
      setenv("TEMP", c.temp.c_str(), 1);
    }
    ShortStr directory;
    ASSERT_TRUE(FindSwapDir(directory));
    EXPECT_EQ(directory.view(), c.chosen);
  }
}

}  // namespace
}  // namespace vestry
