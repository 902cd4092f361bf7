#pragma once
// The host side of the DOS services (dos_linux.cc): thin calls that return the host's error
// number (errno), which dos.cc turns into DOS error codes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vestry::platform::dos_host {

/// A call's value (descriptor, byte count, position) or the errno of its failure.
struct Result {
  int64_t value = 0;
  int error = 0;
};

enum class Access { kRead, kWrite, kReadWrite };
enum class Creation { kExistingOnly, kCreateIfMissing };

/// Opens a plain file (never truncating it); a directory is refused with EISDIR, anything else
/// that is no plain file (a device, a FIFO, a socket) with EACCES. kCreateIfMissing
/// makes a missing file, without write permission when read_only. An open that can write never
/// follows a symbolic link (ELOOP): the path has been through ResolveForWrite.
Result OpenFile(const std::string& path, Access access, Creation creation, bool readOnly);

/// What a write to path writes: path itself, or, when path is a symbolic link, what it leads
/// to, followed only while each link has the owner of the file it leads to (the rule the kernel
/// applies to links in shared directories). A link of another owner, or one that leads nowhere,
/// is EACCES; more than eight links in a row ELOOP.
Result ResolveForWrite(const std::string& path, std::string* resolved);

/// Creates a new, empty file with a unique hidden name beside path (readable and writable), with
/// the given permission bits (those of the path it is to replace), or when there are none those
/// of any new file; value is the descriptor, *made its name.
Result CreateBeside(const std::string& path, std::optional<uint32_t> permissions,
                    std::string* made);
/// Puts the file open on fd, named from, in place of to: its data on disk, then renamed.
Result Replace(int fd, const std::string& from, const std::string& to);
/// A second descriptor of the same open file.
Result Duplicate(int fd);
Result CloseFile(int fd);
Result ReadFile(int fd, void* buffer, size_t count);
/// Writes all of it, or on a full disk as much as fits (a short count without error).
Result WriteFile(int fd, const void* buffer, size_t count);
/// Copies what from holds after its position to to at its position; value is the bytes copied.
/// A full disk stops the copy with ENOSPC.
Result CopyRest(int from, int to);
/// Cuts or extends the file to length.
Result Resize(int fd, int64_t length);
/// whence 0 start, 1 current, 2 end; value is the new position.
Result Seek(int fd, int64_t offset, int whence);
Result DeleteFile(const std::string& path);

struct PathInfo {
  int error = 0;  ///< errno when the path cannot be looked at
  bool directory = false;
  bool regular = false;
  bool writable = false;
  uint32_t permissions = 0;  ///< the mode's permission bits (07777)
};
PathInfo Inspect(const std::string& path);
/// A directory entry as found, a symbolic link itself and not what it leads to.
struct Entry {
  int error = 0;  ///< errno when there is none (ENOENT) or it cannot be looked at
  bool link = false;
  bool directory = false;
  bool regular = false;
  uint32_t permissions = 0;  ///< the mode's permission bits (07777)
};
Entry LookAt(const std::string& path);
/// True when this process may write to path (the host's own answer: its permissions, read-only
/// file systems).
bool Writable(const std::string& path);
/// True when a directory entry of that name exists (a dangling link counts).
bool Exists(const std::string& path);
/// Every name in a directory but "." and ".."; empty when it cannot be read.
std::vector<std::string> DirectoryNames(const std::string& path);

/// The working directory; error set when it cannot be read.
Result WorkingDirectory(std::string* path);
/// The canonical absolute form of a directory (links and "." and ".." resolved), as changing
/// into it and reading the working directory back would give; ENOTDIR for a file.
Result CanonicalDirectory(const std::string& path, std::string* canonical);
/// True for a plain file that this process may execute.
bool Executable(const std::string& path);
/// Makes a new file of that exact name (never an existing one: EEXIST), open for reading and
/// writing, that only this process's user may read or write (0600, or 0400 read-only),
/// whatever the umask.
Result CreateNew(const std::string& path, bool readOnly);
/// Makes a new directory of that exact name that only this process's user may enter (0700).
Result MakePrivateDirectory(const std::string& path);
Result RemoveDirectory(const std::string& path);
/// Reserves the disk's blocks for the file's first length bytes (the file grows to at least
/// that), so that writing there later cannot find the disk full.
Result Reserve(int fd, int64_t length);
/// The process environment, every "name=value" text in its order.
std::vector<std::string> Environment();

/// A child process to start and wait for. Descriptors in fds become the child's 0, 1 and 2; -1
/// there means the console (consoleFd when it is not -1, /dev/null when it is -2, else the
/// door's own descriptor); every other descriptor is closed in the child. SIGINT and SIGQUIT are
/// ignored by the door while it waits; the child gets their default actions.
struct Spawn {
  std::string program;
  std::vector<std::string> argv;                          ///< argv[0] first
  const std::vector<std::string>* environment = nullptr;  ///< nullptr: the door's own
  int fds[3] = {-1, -1, -1};
  /// Not nullptr: fds are ignored; 0 is a pipe that holds this text, 1 and 2 one pipe that is
  /// read into SpawnOutcome::output (up to outputLimit bytes).
  const std::string* input = nullptr;
  size_t outputLimit = 0;
  /// Milliseconds until the child's process group (its own, then) is killed; 0: no limit.
  uint32_t limitMs = 0;
};
struct SpawnOutcome {
  int startError = 0;  ///< errno when the program could not be started
  bool signalled = false;
  int code = 0;  ///< exit code, or the signal number when signalled
  bool timedOut = false;
  std::string output;
};
SpawnOutcome SpawnAndWait(const Spawn& spawn);
/// See platform::SetCallerGoneNotice.
void SetCallerGoneNotice(void (*notice)(std::string& line));
/// What the console of a child is, input for its 0 and output for its 1 and 2: a descriptor, -1
/// the door's own handle, -2 nothing (/dev/null), as the platform's set-up decides.
void SetConsoleDescriptors(int input, int output);
/// While path is not empty, the console of a child is the terminal at path instead, opened in a
/// session of the child's own, so that it is the child's controlling terminal.
void SetConsoleTerminal(const std::string& path);

/// Sharing locks on a private byte range far beyond any data, one byte per meaning.
/// HoldLock takes a shared lock on count bytes from byte first (fd must be open for reading); it
/// lasts until the open file is closed.
Result HoldLock(int fd, int first, int count);
/// value 1 when an open file other than fd's holds a lock on one of count bytes from first.
Result LockedByOther(int fd, int first, int count);

}  // namespace vestry::platform::dos_host
