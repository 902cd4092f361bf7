/*
 * Runs the DOS file, directory, search and child-process calls against real files and checks both
 * the DOS result and what is left on the host's disk. The fixture tests build a small tree through
 * host paths, then reach it through DOS names, often in other letters, so that name matching is
 * exercised along the way. Handle numbers belong to the whole process, so a test closes what it
 * opens or lists it with the fixture, which closes the list before removing the tree. Conflicts
 * between programs are played by forked processes that report their open, and are told to let go,
 * through pipes.
 */
#include "platform/machine/dos.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/wait.h"

namespace vestry::platform {
namespace {

namespace fs = std::filesystem;

// Gives a test an empty directory of its own and closes the handles listed in open_. The test that
// runs out of handles counts exactly 250 free ones, so a handle left open by an earlier test in
// the same process would make it fail.
class Dos : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the six X's, so this has to be a writable array,
    // copied to root_ afterwards.
    char pattern[] = "/tmp/vestry-dos-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // root_, whose names would start at the host's root directory.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // A test may have closed some of these itself.
    for (const uint16_t h : open_) static_cast<void>(DosClose(h));
    fs::remove_all(root_);
  }

  // Creates missing parent directories and empties a file that exists before writing, which the
  // link test uses to restore its target. The stream is a temporary, closed at the end of the
  // statement, so the next call sees the content.
  void MakeFile(const std::string& relative, const std::string& content = "") {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    std::ofstream(root_ + "/" + relative, std::ios::binary) << content;
  }
  // A missing file gives an empty string too, so a comparison with "" does not by itself show that
  // the file exists.
  std::string Content(const std::string& relative) {
    std::ifstream in(root_ + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  /// The root as a DOS path, with backslashes.
  std::string DosName(const std::string& relative) {
    // With root_ "/tmp/d" and "dir\\x" this builds "C:/tmp/d\dir\x", and the loop makes it
    // "C:\tmp\d\dir\x".
    std::string name = "C:" + root_ + "\\" + relative;
    for (char& c : name) c = c == '/' ? '\\' : c;
    return name;
  }
  // Lists the handle for TearDown. The check is not fatal: after a refused open the test goes on
  // with a number that is no handle from this open, and the failure is already recorded.
  uint16_t Open(const std::string& relative, uint8_t mode) {
    const DosResult r = DosOpen(DosName(relative), mode);
    EXPECT_TRUE(r.ok()) << relative << " error " << r.error;
    open_.push_back(static_cast<uint16_t>(r.value));
    return static_cast<uint16_t>(r.value);
  }

  std::string root_;
  // Handles for TearDown to close. Numbers the test has closed itself may stay here, since the
  // result of that second close is ignored.
  std::vector<uint16_t> open_;
};

// The tree is made in one spelling and asked for in others, so the expected names show that the
// spelling on disk comes back. Forward, doubled and trailing separators and a name without a drive
// are covered as well.
TEST_F(Dos, MapsPathsMatchingMissingComponentsWithoutRegardToCase) {
  MakeFile("pcexpress/Node2/pcedoor.da2");
  MakeFile("pcexpress/Node2/APPLY.TXT");
  struct Case {
    std::string dos;
    std::string host;
  };
  // C: is taken off, and with nothing after it leaves the working directory, ".". D: stays in the
  // name, and only its separators change.
  const Case cases[] = {
      {"C:" + root_ + "\\PCEXPRESS\\NODE2\\PCEDOOR.DA2", root_ + "/pcexpress/Node2/pcedoor.da2"},
      {"c:" + root_ + "/PCExpress//node2\\apply.txt", root_ + "/pcexpress/Node2/APPLY.TXT"},
      {root_ + "\\pcexpress\\NODE2\\", root_ + "/pcexpress/Node2"},
      // The first missing component ends the matching; the rest stays as written.
      {"C:" + root_ + "\\PCEXPRESS\\NODE3\\PCEDOOR.DA3", root_ + "/pcexpress/NODE3/PCEDOOR.DA3"},
      {"C:\\", "/"},
      {"\\", "/"},
      {"C:", "."},
      {"D:\\BBS\\X", "D:/BBS/X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    EXPECT_EQ(HostPath(c.dos), c.host);
  }
}

TEST_F(Dos, RelativeNamesAreRelativeToTheWorkingDirectory) {
  MakeFile("Screens/demo.ans", "hi");
  const fs::path was = fs::current_path();
  fs::current_path(root_);
  EXPECT_EQ(HostPath("SCREENS\\DEMO.ANS"), "Screens/demo.ans");
  // A drive with no separator after it is still relative: "C:screens" starts at the working
  // directory, not at the root.
  EXPECT_EQ(HostPath("C:screens\\Demo.Ans"), "Screens/demo.ans");
  const DosResult r = DosOpen("screens\\DEMO.ANS", open_mode::kRead);
  // Restored before the first assertion that can leave the test, because the working directory
  // belongs to the whole process and TearDown removes this one.
  fs::current_path(was);
  ASSERT_TRUE(r.ok());
  char buffer[4];
  EXPECT_EQ(DosRead(static_cast<uint16_t>(r.value), buffer, sizeof buffer).value, 2u);
  EXPECT_EQ(DosClose(static_cast<uint16_t>(r.value)), dos_error::kNone);
}

TEST_F(Dos, TheLowestNameWinsWhenSeveralMatch) {
  MakeFile("Doors.Txt", "b");
  MakeFile("doors.txt", "a");
  // Both files match, and the order is by byte value: 'D' (0x44) comes before 'd' (0x64), although
  // doors.txt was made last.
  EXPECT_EQ(HostPath(DosName("DOORS.TXT")), root_ + "/Doors.Txt");
}

TEST_F(Dos, FailuresCarryDosErrorCodes) {
  MakeFile("dir/file.dat", "x");
  struct Case {
    std::string path;
    uint8_t mode;
    uint16_t error;
  };
  // A missing last component is file-not-found; a missing directory before it, or a plain file
  // standing in a directory's place, is path-not-found. In the DOS mode byte the low three bits
  // are the access (0 to 2) and bits 4 to 6 the sharing (0 to 4), so 3 has no valid access, and
  // 0x50 has valid access 0 with sharing 5.
  const Case cases[] = {
      {DosName("dir\\missing.dat"), open_mode::kRead, dos_error::kFileNotFound},
      {DosName("nodir\\file.dat"), open_mode::kRead, dos_error::kPathNotFound},
      {DosName("dir\\file.dat\\inner"), open_mode::kRead, dos_error::kPathNotFound},
      {"D:\\FILE.DAT", open_mode::kRead, dos_error::kPathNotFound},
      {DosName("dir"), open_mode::kRead, dos_error::kAccessDenied},
      {DosName("dir\\file.dat"), 3, dos_error::kBadAccessCode},
      {DosName("dir\\file.dat"), 0x50, dos_error::kBadAccessCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
    const DosResult r = DosOpen(c.path, c.mode);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, c.error);
  }
  // For a create a missing last component is no error, so what remains to refuse is a missing
  // directory or a directory already holding the name.
  EXPECT_EQ(DosCreate(DosName("nodir\\new.dat")).error, dos_error::kPathNotFound);
  EXPECT_EQ(DosCreate(DosName("dir")).error, dos_error::kAccessDenied);
  EXPECT_EQ(DosDelete(DosName("dir\\missing.dat")), dos_error::kFileNotFound);
  EXPECT_EQ(DosDelete(DosName("nodir\\file.dat")), dos_error::kPathNotFound);
  EXPECT_EQ(DosGetAttributes(DosName("nodir\\x")).error, dos_error::kPathNotFound);
}

// A FIFO would block open() until someone opens its other end, and a device is no file: both
// are refused at once, in every mode and on creation.
TEST_F(Dos, OnlyPlainFilesOpenAndNothingBlocksTheOpen) {
  ASSERT_EQ(mkfifo((root_ + "/PIPE.ANS").c_str(), 0600), 0);
  // The null device would open at once in every mode, so its refusal shows that the kind of file
  // is checked, not merely that the open does not wait.
  for (const std::string& name : {DosName("PIPE.ANS"), std::string("C:\\dev\\null")}) {
    for (const uint8_t mode : {open_mode::kRead, open_mode::kWrite, open_mode::kReadWrite}) {
      SCOPED_TRACE(name + " mode " + std::to_string(mode));
      EXPECT_EQ(DosOpen(name, mode).error, dos_error::kAccessDenied);
    }
    EXPECT_EQ(DosCreate(name).error, dos_error::kAccessDenied) << name;
  }
}

TEST_F(Dos, HandlesAreCheckedForExistenceAndAccess) {
  MakeFile("data.dat", "abc");
  char buffer[8];
  // 77 has not been opened, while 1 and 4 lie among the five standard DOS handles, which these
  // calls do not serve; files start at 5.
  EXPECT_EQ(DosRead(77, buffer, 1).error, dos_error::kBadHandle);
  EXPECT_EQ(DosRead(1, buffer, 1).error, dos_error::kBadHandle);
  EXPECT_EQ(DosClose(4), dos_error::kBadHandle);
  // Both handles deny nothing, so sharing lets them stand side by side and the refusals below come
  // from the access mode alone.
  const uint16_t reader = Open("data.dat", open_mode::kRead | open_mode::kDenyNone);
  const uint16_t writer = Open("DATA.DAT", open_mode::kWrite | open_mode::kDenyNone);
  EXPECT_GE(reader, 5);
  EXPECT_NE(reader, writer);
  EXPECT_EQ(DosWrite(reader, "x", 1).error, dos_error::kAccessDenied);
  EXPECT_EQ(DosRead(writer, buffer, 1).error, dos_error::kAccessDenied);
  // The origins are 0 for the start, 1 for the current position and 2 for the end; 3 is none of
  // them.
  EXPECT_EQ(DosSeek(reader, 0, 3).error, dos_error::kInvalidFunction);
  EXPECT_EQ(DosClose(reader), dos_error::kNone);
  EXPECT_EQ(DosClose(reader), dos_error::kBadHandle);
  EXPECT_EQ(DosRead(reader, buffer, 1).error, dos_error::kBadHandle);
}

TEST_F(Dos, TooManyOpenFilesIsError4) {
  MakeFile("one.dat");
  // Kept out of open_ because the test closes them itself before it opens one more.
  std::vector<uint16_t> handles;
  DosResult r;
  // Deny-none lets the same file be opened again and again, so the loop ends on the handle limit
  // and not on a sharing violation.
  while ((r = DosOpen(DosName("one.dat"), open_mode::kRead | open_mode::kDenyNone)).ok()) {
    handles.push_back(static_cast<uint16_t>(r.value));
    // Ends the test if opens go on succeeding without a limit.
    ASSERT_LT(handles.size(), 1000u);
  }
  EXPECT_EQ(r.error, dos_error::kTooManyOpenFiles);
  EXPECT_EQ(handles.size(), 250u);  // handles 5 to 254
  for (const uint16_t h : handles) EXPECT_EQ(DosClose(h), dos_error::kNone);
  Open("one.dat", open_mode::kRead);  // closing gave the handles back
}

TEST_F(Dos, ReadsWritesSeeksAndCutsAsDosDoes) {
  MakeFile("apply.txt", "old contents");
  const DosResult created = DosCreate(DosName("APPLY.TXT"));
  ASSERT_TRUE(created.ok());
  const auto h = static_cast<uint16_t>(created.value);
  EXPECT_EQ(Content("apply.txt"), "");  // emptied, and no second file made
  EXPECT_EQ(DosWrite(h, "Hello, world", 12).value, 12u);
  // Five back from the end of 12 bytes is position 7, the "w" of "world".
  EXPECT_EQ(DosSeek(h, -5, 2).value, 7u);
  // Zeroed so that the five bytes read below end in a null, as the string comparison needs.
  char buffer[16] = {};
  EXPECT_EQ(DosRead(h, buffer, sizeof buffer).value, 5u);
  EXPECT_STREQ(buffer, "world");
  EXPECT_EQ(DosRead(h, buffer, sizeof buffer).value, 0u);  // end of file
  EXPECT_EQ(DosSeek(h, 5, 0).value, 5u);
  EXPECT_EQ(DosWrite(h, "", 0).value, 0u);  // writing nothing cuts the file here
  EXPECT_EQ(DosClose(h), dos_error::kNone);
  EXPECT_EQ(Content("apply.txt"), "Hello");
}

// A handle open for reading only reads a buffer ahead of its caller; none of that shows: its
// position, a duplicate's, a child's input and a seek after another handle wrote are all where
// DOS would have them.
TEST_F(Dos, AReadingHandleKeepsItsPositionThroughDuplicatesSeeksAndChildren) {
  std::string content;
  // The letters repeat every 26 bytes, and 26 divides no power of two, so being off by a whole
  // buffer shows: a shift of 4096 bytes lands 14 letters further on.
  for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  MakeFile("screen.ans", content);
  const uint16_t h = Open("screen.ans", open_mode::kRead | open_mode::kDenyNone);
  std::string got(100, '\0');
  ASSERT_EQ(DosRead(h, got.data(), 100).value, 100u);
  EXPECT_EQ(got, content.substr(0, 100));
  // A seek of 0 from the current position reports it: 100, the bytes the caller took, however many
  // were read ahead.
  EXPECT_EQ(DosSeek(h, 0, 1).value, 100u);

  // A duplicate shares the position.
  const DosResult twin = DosDuplicate(h);
  ASSERT_TRUE(twin.ok());
  open_.push_back(static_cast<uint16_t>(twin.value));
  char ten[10];
  ASSERT_EQ(DosRead(static_cast<uint16_t>(twin.value), ten, 10).value, 10u);
  EXPECT_EQ(std::string(ten, 10), content.substr(100, 10));
  // The duplicate took bytes 100 to 109, so this handle goes on at 110 and both then stand at 120.
  ASSERT_EQ(DosRead(h, ten, 10).value, 10u);
  EXPECT_EQ(std::string(ten, 10), content.substr(110, 10));

  // A child given the handle as its input starts where the handle stands.
  const uint16_t out = static_cast<uint16_t>(DosCreate(DosName("child.out")).value);
  open_.push_back(out);
  ChildRequest child;
  child.program = "/bin/sh";
  child.arguments = {"-c", "head -c 6"};
  child.standardHandles = {h, out, -1};
  EXPECT_EQ(childProcesses().Run(child).end, ChildOutcome::End::kExited);
  EXPECT_EQ(Content("child.out"), content.substr(120, 6));
  // Set outright, so the reads below do not depend on where the child's reading left the shared
  // position.
  ASSERT_EQ(DosSeek(h, 120, 0).value, 120u);

  // A read longer than what is left across buffers returns every byte up to the end.
  got.assign(30000, '\0');
  // 30000 bytes are asked for and 20000 - 120 = 19880 are left; the short count is a success, and
  // the next read returns 0.
  ASSERT_EQ(DosRead(h, got.data(), 30000).value, content.size() - 120);
  EXPECT_EQ(got.substr(0, content.size() - 120), content.substr(120));
  EXPECT_EQ(DosRead(h, got.data(), 1).value, 0u);

  // A seek drops what was read ahead: another handle's write shows.
  const uint16_t writer = Open("screen.ans", open_mode::kReadWrite | open_mode::kDenyNone);
  ASSERT_EQ(DosSeek(h, 0, 0).value, 0u);
  // Four bytes are read first so that the old start of the file has been fetched before the other
  // handle overwrites it. Without this read, the last comparison could pass with stale data still
  // possible.
  ASSERT_EQ(DosRead(h, ten, 4).value, 4u);
  ASSERT_EQ(DosWrite(writer, "WXYZ", 4).value, 4u);
  ASSERT_EQ(DosSeek(h, 0, 0).value, 0u);
  ASSERT_EQ(DosRead(h, ten, 4).value, 4u);
  EXPECT_EQ(std::string(ten, 4), "WXYZ");
}

TEST_F(Dos, APipedChildReadsItsInputAndItsOutputComesBack) {
  ChildRequest child;
  child.program = "/bin/sh";
  // Its output passes the limit kept; the rest is read and thrown away, never blocking it.
  child.arguments = {"-c", "cat; echo err >&2; head -c 100000 /dev/zero; exit 7"};
  // 100,004 bytes are more than a pipe holds by default, so the input has to be fed while the
  // output is being read; doing one after the other would leave parent and child waiting for each
  // other.
  child.pipedInput = std::string(100'000, 'x') + "end\n";
  const ChildOutcome outcome = childProcesses().Run(child);
  EXPECT_EQ(outcome.end, ChildOutcome::End::kExited);
  EXPECT_EQ(outcome.code, 7);
  // The comparison below holds only while the limit is no more than the 100,004 bytes that cat
  // copies; a larger limit needs a longer input. What the child writes later falls past the limit
  // and is not compared.
  ASSERT_EQ(outcome.output.size(), kChildOutputLimit);
  EXPECT_EQ(outcome.output, child.pipedInput->substr(0, kChildOutputLimit));
}

/// True once the process is gone or has ended (a zombie its new parent has yet to reap).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The line reads like "123 (sleep) S 1", and the name in brackets may itself hold a bracket, so
  // the last one is sought; the state letter stands two characters on. A process that is gone has
  // no such file, which leaves the text empty and the search without a match.
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST_F(Dos, AChildPastItsTimeLimitIsKilledWithWhatItStarted) {
  ChildRequest child;
  child.program = "/bin/sh";
  // The shell prints the process number of its background sleep and then waits, so both are alive
  // when the limit passes.
  child.arguments = {"-c", "sleep 1000 & echo $!; wait"};
  child.pipedInput = "";
  child.timeLimitMs = 200;  // the child would sleep far longer
  const ChildOutcome outcome = childProcesses().Run(child);
  EXPECT_EQ(outcome.end, ChildOutcome::End::kTimedOut);
  // A child ended by a signal is reported as shells do it, 128 plus the signal's number: 137 for
  // SIGKILL.
  EXPECT_EQ(outcome.code, 128 + SIGKILL);
  // The output is the number and a newline, where the conversion stops.
  const pid_t sleeper = static_cast<pid_t>(std::stol(outcome.output));
  ASSERT_GT(sleeper, 0) << outcome.output;
  // The signal reaches it in the kernel's own time, and its new parent reaps it in its own.
  EXPECT_TRUE(vestry::test_support::WaitUntil([sleeper] { return Ended(sleeper); }))
      << "the process the child started is killed too";
}

TEST_F(Dos, AttributesAndDeletion) {
  MakeFile("sub/file.dat", "x");
  EXPECT_EQ(DosGetAttributes(DosName("SUB")).value, attribute::kDirectory);
  EXPECT_EQ(DosGetAttributes(DosName("sub\\FILE.DAT")).value, 0u);
  // A name starting with "." is hidden, as find-first gives it, for a directory too.
  MakeFile(".cache/file.dat", "x");
  EXPECT_EQ(DosGetAttributes(DosName(".CACHE")).value, attribute::kDirectory | attribute::kHidden);
  // Only the last component decides: a plain file inside a hidden directory is not hidden.
  EXPECT_EQ(DosGetAttributes(DosName(".cache\\file.dat")).value, 0u);
  MakeFile(".profile", "x");
  EXPECT_EQ(DosGetAttributes(DosName(".profile")).value, attribute::kHidden);
  EXPECT_EQ(DosDelete(DosName("SUB\\File.Dat")), dos_error::kNone);
  EXPECT_EQ(DosGetAttributes(DosName("sub\\file.dat")).error, dos_error::kFileNotFound);
  // The directory is empty by now, so it is refused for being a directory and not for what it
  // holds.
  EXPECT_EQ(DosDelete(DosName("sub")), dos_error::kAccessDenied);
}

// The superuser may write any file, so run as root the checks are made as nobody, in a child.
TEST_F(Dos, ReadOnlyFilesShowTheirAttributeAndRefuseWriting) {
  MakeFile("ro.dat", "x");
  ASSERT_EQ(chmod((root_ + "/ro.dat").c_str(), 0444), 0);
  const std::string name = DosName("ro.dat");
  // One bit a check that fails: 1 the attribute, 2 opening for writing, 4 creating over it.
  const auto faults = [&name] {
    // Results are gathered as bits instead of EXPECT calls because a failure recorded in the
    // forked child would not reach the parent; the exit status does.
    int found = 0;
    if (DosGetAttributes(name).value != attribute::kReadOnly) found |= 1;
    if (DosOpen(name, open_mode::kReadWrite).error != dos_error::kAccessDenied) found |= 2;
    if (DosCreate(name).error != dos_error::kAccessDenied) found |= 4;
    return found;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(faults(), 0);
    return;
  }
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "no user nobody to run the checks as";
  // mkdtemp makes the directory with access for its owner alone.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);  // so that nobody reaches the file
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The groups go before the user, because after setuid the process no longer has the right to
    // change them. 64 is a bit that no check uses, so a failed switch is told apart from a failed
    // check.
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
      _exit(64);
    }
    // _exit leaves at once, without running the exit handlers or flushing the output buffers
    // copied from the parent.
    _exit(faults());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The bits add up: 6 would mean that both the open for writing and the create were not refused
  // as expected.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 attribute, 2 open for writing, 4 create, 64 no setuid";
}

// Host locks owned by a process do not conflict within that process, so passing the test between
// processes would not prove this case.
TEST_F(Dos, SharingModesApplyBetweenHandlesOfOneProcess) {
  MakeFile("bbs.dat", "x");
  const uint16_t all = Open("bbs.dat", open_mode::kReadWrite | open_mode::kDenyAll);
  EXPECT_EQ(DosOpen(DosName("bbs.dat"), open_mode::kRead | open_mode::kDenyNone).error,
            dos_error::kSharingViolation);
  EXPECT_EQ(DosClose(all), dos_error::kNone);
  // The next open may be given the number just closed; clearing the list keeps it from standing
  // there twice.
  open_.clear();
  Open("bbs.dat", open_mode::kRead | open_mode::kDenyNone);
}

// Another process (a second node's door) that holds a file open until told to close it.
class OtherNode {
 public:
  // Returns once the child has sent the result of its open through the first pipe, so the file is
  // already held when the test goes on. The child then blocks on the second pipe, where no byte is
  // ever sent: closing the test's end is the signal to let go.
  OtherNode(const std::string& dosPath, uint8_t mode) {
    int result[2], release[2];
    EXPECT_EQ(pipe(result), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(result[0]);
      // If the child kept its copy of the writing end, its own read below would not see the end of
      // the pipe and it would wait for ever.
      close(release[1]);
      const DosResult r = DosOpen(dosPath, mode);
      const uint16_t error = r.error;
      if (write(result[1], &error, sizeof error) != sizeof error) _exit(1);
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      // A refused open still exits with 0, since the parent has already had the error; 1 stands
      // for a failed report or a failed close.
      _exit(r.ok() && DosClose(static_cast<uint16_t>(r.value)) != 0 ? 1 : 0);
    }
    // With this copy closed, a child that dies before reporting ends the read below instead of
    // leaving it waiting.
    close(result[1]);
    close(release[0]);
    release_ = release[1];
    // Starts as something other than success, so a read that brings nothing cannot pass for a good
    // open.
    uint16_t error = 0xFFFF;
    EXPECT_EQ(read(result[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
    close(result[0]);
    EXPECT_EQ(error, dos_error::kNone) << "the other node could not open " << dosPath;
  }
  ~OtherNode() { Close(); }
  /// Closes the other node's file and waits until it has.
  void Close() {
    // Makes a second call do nothing: tests close early, and the destructor calls this again.
    if (pid_ <= 0) return;
    // Has to come before the wait, since the child does not exit until this end is closed.
    close(release_);
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  // The writing end whose closing lets the child go. A child forked while another is alive
  // inherits this descriptor and would hold the first one's pipe open, so the tests keep one at a
  // time.
  int release_ = -1;
};

TEST_F(Dos, SharingModesApplyBetweenProcesses) {
  using namespace open_mode;
  MakeFile("pcedoor.da2", "drop");
  struct Case {
    const char* name;
    uint8_t other;  ///< the other node's open mode
    uint8_t ours;
    uint16_t error;
  };
  // Sharing is checked both ways: what the first open denies against the access of the second, and
  // what the second denies against the access the first already has. Hence a plain writer that
  // denies nothing still keeps a deny-write open out. A mode without a sharing value is a
  // compatibility open.
  const Case cases[] = {
      {"deny-write lets a reader in", kRead | kDenyWrite, kRead | kDenyNone, dos_error::kNone},
      {"deny-write keeps a writer out", kRead | kDenyWrite, kReadWrite | kDenyNone,
       dos_error::kSharingViolation},
      {"deny-write keeps a compatibility writer out", kRead | kDenyWrite, kWrite,
       dos_error::kSharingViolation},
      {"deny-all keeps a reader out", kRead | kDenyAll, kRead | kDenyNone,
       dos_error::kSharingViolation},
      {"deny-all keeps a deny-none writer out", kReadWrite | kDenyAll, kWrite | kDenyNone,
       dos_error::kSharingViolation},
      {"deny-read lets a writer in", kRead | kDenyRead, kWrite | kDenyNone, dos_error::kNone},
      {"deny-read keeps a reader out", kWrite | kDenyRead, kRead | kDenyNone,
       dos_error::kSharingViolation},
      {"a writer keeps deny-write out", kWrite | kDenyNone, kRead | kDenyWrite,
       dos_error::kSharingViolation},
      {"a reader keeps deny-all out", kRead | kDenyNone, kRead | kDenyAll,
       dos_error::kSharingViolation},
      {"a reader allows deny-write", kRead | kDenyNone, kReadWrite | kDenyWrite, dos_error::kNone},
      {"two deny-write readers share", kRead | kDenyWrite, kRead | kDenyWrite, dos_error::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtherNode other(DosName("pcedoor.da2"), c.other);
    const DosResult r = DosOpen(DosName("PCEDOOR.DA2"), c.ours);
    EXPECT_EQ(r.error, c.error);
    if (r.ok()) {
      EXPECT_EQ(DosClose(static_cast<uint16_t>(r.value)), dos_error::kNone);
    }
    // Closing releases: the same open succeeds once the other node has let go.
    other.Close();
    // Made after the child has exited, so the outcome above came from its open and not from the
    // mode or the file.
    const DosResult after = DosOpen(DosName("PCEDOOR.DA2"), c.ours);
    EXPECT_TRUE(after.ok());
    if (after.ok()) {
      EXPECT_EQ(DosClose(static_cast<uint16_t>(after.value)), dos_error::kNone);
    }
  }
}

TEST_F(Dos, CreatingAFileAnotherProcessDeniesWritingLeavesItWhole) {
  MakeFile("express.cf2", "configuration");
  {
    OtherNode other(DosName("express.cf2"), open_mode::kRead | open_mode::kDenyWrite);
    // The refusal has to come before the file is emptied: a create that truncated first would
    // report the error and still lose the content.
    EXPECT_EQ(DosCreate(DosName("EXPRESS.CF2")).error, dos_error::kSharingViolation);
    EXPECT_EQ(Content("express.cf2"), "configuration");
  }
  // The block's end destroyed the other node, which waits for its exit, so the same create now
  // succeeds and empties the file.
  const DosResult r = DosCreate(DosName("EXPRESS.CF2"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(DosClose(static_cast<uint16_t>(r.value)), dos_error::kNone);
  EXPECT_EQ(Content("express.cf2"), "");
}

TEST_F(Dos, AReplacementTakesThePlaceOfItsFileWholeAtClose) {
  MakeFile("APPLY.TXT", "old");
  fs::permissions(root_ + "/APPLY.TXT", fs::perms(0640));
  const auto write = [](uint16_t h, const std::string& text) {
    const DosResult r = DosWrite(h, text.data(), static_cast<uint16_t>(text.size()));
    EXPECT_TRUE(r.ok() && r.value == text.size()) << r.error;
  };
  // Counts the names in the directory: two while a replacement is being written beside its file,
  // one after it took the name or was thrown away.
  const auto entries = [this] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_)) {
      found.push_back(entry.path().filename().string());
    }
    return found.size();
  };

  const DosResult fresh = DosCreateReplacement(DosName("apply.txt"), replacement_start::kEmpty);
  ASSERT_TRUE(fresh.ok()) << fresh.error;
  EXPECT_TRUE(DosIsReplacement(static_cast<uint16_t>(fresh.value)));
  write(static_cast<uint16_t>(fresh.value), "new");
  EXPECT_EQ(Content("APPLY.TXT"), "old") << "the old content until the close";
  EXPECT_EQ(entries(), 2u);
  ASSERT_EQ(DosClose(static_cast<uint16_t>(fresh.value)), dos_error::kNone);
  EXPECT_EQ(Content("APPLY.TXT"), "new");
  EXPECT_EQ(entries(), 1u) << "the replacement took the name";
  EXPECT_EQ(fs::status(root_ + "/APPLY.TXT").permissions(), fs::perms(0640));

  const DosResult more =
      DosCreateReplacement(DosName("APPLY.TXT"), replacement_start::kCurrentContent);
  ASSERT_TRUE(more.ok()) << more.error;
  // A replacement that starts from the current content stands at its end, so this text is added to
  // "new" and does not overwrite it.
  write(static_cast<uint16_t>(more.value), "+more");
  // The duplicate outlives the close that puts the replacement in place, and is an ordinary handle
  // on that file's content.
  const DosResult kept = DosDuplicate(static_cast<uint16_t>(more.value));
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(DosIsReplacement(static_cast<uint16_t>(kept.value)));
  ASSERT_EQ(DosClose(static_cast<uint16_t>(more.value)), dos_error::kNone);
  EXPECT_EQ(Content("APPLY.TXT"), "new+more");
  // Named as it is written on disk this time: the permissions come from the name's first look.
  EXPECT_EQ(fs::status(root_ + "/APPLY.TXT").permissions(), fs::perms(0640));

  // Another program replaces the file; going on from the kept handle ignores what it wrote.
  MakeFile("other", "theirs");
  fs::rename(root_ + "/other", root_ + "/APPLY.TXT");
  // The second argument is either a starting kind or, as here, a handle whose content to start
  // from: "new+more", although the name now leads to "theirs".
  const DosResult next =
      DosCreateReplacement(DosName("APPLY.TXT"), static_cast<uint16_t>(kept.value));
  ASSERT_TRUE(next.ok()) << next.error;
  write(static_cast<uint16_t>(next.value), "!");
  ASSERT_EQ(DosClose(static_cast<uint16_t>(next.value)), dos_error::kNone);
  EXPECT_EQ(Content("APPLY.TXT"), "new+more!");

  // A replacement the program never closed is thrown away at its end.
  const DosResult unfinished =
      DosCreateReplacement(DosName("APPLY.TXT"), replacement_start::kEmpty);
  ASSERT_TRUE(unfinished.ok());
  write(static_cast<uint16_t>(unfinished.value), "half");
  // Closes the kept duplicate too, which the test does not close itself.
  DosCloseAllHandles();
  EXPECT_EQ(Content("APPLY.TXT"), "new+more!");
  EXPECT_EQ(entries(), 1u);

  // Refused as a create would be: another open denies writing, or the directory is missing.
  const uint16_t denier = Open("APPLY.TXT", open_mode::kRead | open_mode::kDenyWrite);
  EXPECT_EQ(DosCreateReplacement(DosName("APPLY.TXT"), replacement_start::kEmpty).error,
            dos_error::kSharingViolation);
  EXPECT_EQ(DosClose(denier), 0);
  open_.clear();
  EXPECT_EQ(DosCreateReplacement(DosName("none\\APPLY.TXT"), replacement_start::kEmpty).error,
            dos_error::kPathNotFound);
}

// The rule the kernel applies to links in shared directories: a write follows a link only to a
// file of the link's owner; anything else is refused as a file that cannot be created.
TEST_F(Dos, WritesFollowALinkOnlyToAFileOfTheLinksOwner) {
  MakeFile("target", "kept");
  struct Case {
    const char* name;
    bool otherOwner;
    bool dangling;
    bool followed;
    /// The link's name as the program writes it: as on disk, the path's first look sees the
    /// link itself; in other letters, the name is only matched in the directory's list.
    const char* as = "link";
  };
  const Case cases[] = {
      {"same owner", false, false, true},
      {"other owner", true, false, false},
      {"leads nowhere", false, true, false},
      {"same owner, in other letters", false, false, true, "LINK"},
      {"other owner, in other letters", true, false, false, "LINK"},
      {"leads nowhere, in other letters", false, true, false, "LINK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself and not what it leads to; in the first round there is none, which is
    // no error.
    fs::remove(root_ + "/link");
    fs::create_symlink(c.dangling ? "missing" : "target", root_ + "/link");
    // lchown changes the owner of the link and leaves its target with the user running the test,
    // so the two owners differ.
    if (c.otherOwner && lchown((root_ + "/link").c_str(), 65534, 65534) != 0) {
      GTEST_SKIP() << "links of another owner need the superuser";
    }
    const DosResult created = DosCreate(DosName(c.as));
    const DosResult opened = DosOpen(DosName(c.as), open_mode::kReadWrite);
    const DosResult replaced = DosCreateReplacement(DosName(c.as), replacement_start::kEmpty);
    for (const DosResult& r : {created, opened, replaced}) {
      EXPECT_EQ(r.ok(), c.followed) << r.error;
      if (r.ok()) {
        EXPECT_EQ(DosClose(static_cast<uint16_t>(r.value)), dos_error::kNone);
      } else {
        EXPECT_EQ(r.error, dos_error::kAccessDenied);
      }
    }
    // When the link is followed, the create empties the target and the empty replacement then
    // takes its place; when it is refused, none of the three calls may have touched it.
    EXPECT_EQ(Content("target"), c.followed ? "" : "kept");
    EXPECT_TRUE(fs::is_symlink(root_ + "/link")) << "a replacement replaces what the link leads to";
    // Creating through a link that leads nowhere would have made this file.
    EXPECT_FALSE(fs::exists(root_ + "/missing"));
    if (!c.dangling) {
      // Reading follows any link, as before.
      const DosResult read = DosOpen(DosName(c.as), open_mode::kRead);
      EXPECT_TRUE(read.ok()) << read.error;
      if (read.ok()) {
        EXPECT_EQ(DosClose(static_cast<uint16_t>(read.value)), 0);
      }
    }
    // Restores the content that a followed link has just emptied, for the next case.
    MakeFile("target", "kept");
  }
}

TEST(DosEnvironment, ReadsVariables) {
  setenv("VESTRY_TEST_VARIABLE", "C:\\PCEXPRESS", 1);
  EXPECT_EQ(GetEnv("VESTRY_TEST_VARIABLE"), "C:\\PCEXPRESS");
  unsetenv("VESTRY_TEST_VARIABLE");
  EXPECT_EQ(GetEnv("VESTRY_TEST_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace vestry::platform

namespace vestry::platform {
namespace {

TEST_F(Dos, FindFirstAndNextMatchWildcardsWithoutRegardToCase) {
  MakeFile("Alpha.TXT");
  MakeFile("beta.txt");
  MakeFile("gamma.dat");
  MakeFile(".hidden.txt");
  // Makes a directory whose own name matches "*.txt", so it turns up only when directories are
  // asked for.
  MakeFile("sub.txt/inner");
  // The attributes add to the plain files, which are found in any case. Names are compared in
  // order, and that order is by byte value: "." before "A" before "b".
  struct Case {
    std::string pattern;
    uint8_t attributes;
    std::vector<std::string> names;
  } cases[] = {
      {"*.TXT", 0, {"Alpha.TXT", "beta.txt"}},
      {"*.txt", attribute::kHidden, {".hidden.txt", "Alpha.TXT", "beta.txt"}},
      {"*.txt", attribute::kDirectory, {"Alpha.TXT", "beta.txt", "sub.txt"}},
      {"?ETA.*", 0, {"beta.txt"}},
      {"GAMMA.DAT", 0, {"gamma.dat"}},
      {"nothing*", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    DosFindState state;
    DosFound found;
    std::vector<std::string> names;
    // A successful call fills found, and the state carries the search to the next one; the first
    // failure ends it, at once when nothing matches.
    for (DosResult r = DosFindFirst(DosName(c.pattern), c.attributes, state, found); r.ok();
         r = DosFindNext(state, found)) {
      names.push_back(found.name);
    }
    EXPECT_EQ(names, c.names);
  }
  DosFindState state;
  DosFound found;
  ASSERT_TRUE(DosFindFirst(DosName("sub.txt"), attribute::kDirectory, state, found).ok());
  EXPECT_EQ(found.attributes, attribute::kDirectory);
  ASSERT_TRUE(DosFindFirst(DosName("gamma.dat"), 0, state, found).ok());
  // A search gives a plain file the archive bit, where DosGetAttributes gives such a file 0.
  EXPECT_EQ(found.attributes, attribute::kArchive);
  // A missing directory is told apart from a directory in which nothing matches, the next case.
  EXPECT_EQ(DosFindFirst(DosName("nodir\\*.*"), 0, state, found).error, dos_error::kPathNotFound);
  EXPECT_EQ(DosFindFirst(DosName("*.none"), 0, state, found).error, dos_error::kNoMoreFiles);
}

TEST_F(Dos, UniqueFilesGetANameOfTheirOwnInTheDirectory) {
  std::string first, second;
  const DosResult a = DosCreateUnique(DosName(""), 0, first);
  const DosResult b = DosCreateUnique(DosName(""), 0, second);
  ASSERT_TRUE(a.ok() && b.ok());
  open_ = {static_cast<uint16_t>(a.value), static_cast<uint16_t>(b.value)};
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with(DosName("")));
  // The directory's name already ends in a backslash, so what is added is a file name of eight
  // characters.
  EXPECT_EQ(first.size(), DosName("").size() + 8);
  EXPECT_EQ(DosWrite(static_cast<uint16_t>(a.value), "xy", 2).value, 2u);
  EXPECT_TRUE(fs::exists(HostPath(first)));
  std::string none;
  EXPECT_EQ(DosCreateUnique(DosName("nodir\\"), 0, none).error, dos_error::kPathNotFound);
}

TEST_F(Dos, DirectoriesAreMadeCanonicalWithoutChangingTheCurrentOne) {
  MakeFile("Deep/Er/file.dat");
  std::string before;
  ASSERT_TRUE(DosCurrentDirectory(0, before).ok());
  std::string directory;
  ASSERT_TRUE(DosCanonicalDirectory(DosName("deep\\er\\..\\ER"), directory).ok());
  // The result has the form of a DOS current directory, with neither drive nor leading backslash,
  // so the root's first slash is dropped: "tmp\...\Deep\Er".
  std::string expected = root_.substr(1) + "\\Deep\\Er";
  for (char& c : expected) c = c == '/' ? '\\' : c;
  EXPECT_EQ(directory, expected);
  EXPECT_EQ(DosCanonicalDirectory(DosName("deep\\er\\file.dat"), directory).error,
            dos_error::kPathNotFound);
  std::string after;
  // Drive 0 is the current one and 3 is C:, so both calls ask about the same directory; 4 is D:,
  // which does not exist here.
  ASSERT_TRUE(DosCurrentDirectory(3, after).ok());
  EXPECT_EQ(after, before);
  EXPECT_EQ(DosCurrentDirectory(4, after).error, dos_error::kInvalidDrive);
}

TEST_F(Dos, OnlyAPlainFileWithItsExecuteBitIsExecutable) {
  MakeFile("tool");
  MakeFile("data");
  chmod((root_ + "/tool").c_str(), 0755);
  EXPECT_TRUE(DosIsExecutable(DosName("TOOL")));
  EXPECT_FALSE(DosIsExecutable(DosName("data")));
  // This names the test's directory, which has its owner's execute bit set, so it is refused for
  // not being a plain file.
  EXPECT_FALSE(DosIsExecutable(DosName("")));
}

}  // namespace
}  // namespace vestry::platform
