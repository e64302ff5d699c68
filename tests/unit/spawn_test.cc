/*
 * Exercises the process layer against real children. It covers the PATH search in lookPath, the
 * merged output pipe and optional input text of runTool, the yes-or-no answer of runSilently, the
 * wording of describeWaitStatus, and the descriptor mapping, process groups, pidfd and dropped ids
 * of spawnProcess. Most checks read what the child sees through /proc, so they need Linux and
 * tools such as sh, ls, cat and grep on the path. setToolRunner diverts every runTool and
 * runSilently call to another runner until it is given nullptr. TempDir, ScopedEnv and ScopedCwd
 * give a test a scratch directory, variable or working directory that is restored when the object
 * goes out of scope.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivane {
namespace {

namespace fs = std::filesystem;

// Creates a fresh, uniquely named directory under the system temporary path, and removes it with
// everything inside when destroyed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kivane-spawn-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, which is why the pattern lives in a
    // writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

  // Writes a file with the given mode (directories along the way included).
  std::string write(const std::string& rel, const std::string& content, mode_t mode) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before chmod sets
    // the mode on the finished file.
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  std::string mkdir(const std::string& rel) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p);
    return p.string();
  }

 private:
  std::string path_;
};

// Sets an environment variable for the length of a test, or unsets it.
class ScopedEnv {
 public:
  // The old value is read before anything changes. An absent variable is remembered as nullopt, so
  // the destructor unsets it rather than leaving it set to empty text.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  // Changes the working directory of the whole process for the object's lifetime. Relative PATH
  // entries in the lookPath test are resolved against it.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Folds a run's outcome into one string, ok or the error text, so a case table can check both in a
// single expectation.
std::string statusText(const ToolRun& run) {
  return run.status ? std::string("ok") : run.status.error().message();
}

// The tests run as a plain program: SIGPIPE has its default action here, so
// a runner that let it through would end the test binary.
class Spawn : public testing::Test {
 protected:
  // Puts SIGPIPE back to its default action before each test. If a runner then let a SIGPIPE
  // through, it would kill the test binary and fail loudly.
  void SetUp() override { ::signal(SIGPIPE, SIG_DFL); }
  TempDir dir_;
};

// Error texts from lookPath, reused in several tables below.
const std::string kNotFound = "executable file not found in $PATH";
const std::string kRelative = "cannot run executable found relative to current directory";

// Directories are searched left to right, and the first regular file that can be executed wins. An
// empty entry, including a leading or trailing colon, stands for the current directory. A match
// found through a relative entry is refused with its own error rather than run. A name containing
// a slash skips the search and comes back as given, even when nothing exists there.
TEST_F(Spawn, LookPathFollowsThePathRules) {
  const std::string script = "#!/bin/sh\nexit 0\n";
  const std::string b = dir_.write("b/tool", script, 0755);
  const std::string c = dir_.write("c/tool", script, 0755);
  dir_.mkdir("a");
  dir_.mkdir("d/tool");                  // a directory of that name
  dir_.write("e/tool", script, 0644);    // not executable
  dir_.write("rel/tool", script, 0755);  // reached through a relative entry
  dir_.write("tool", script, 0755);      // in the current directory
  const std::string& root = dir_.path();
  // The current directory holds an executable tool, so the relative and empty entries really do
  // find a match.
  ScopedCwd cwd(root);

  struct Case {
    std::optional<std::string> path;  // PATH; nullopt: unset
    std::string name;
    std::string want;  // the full path, or the error text
  };
  // For example, with PATH set to root/a:root/b:root/c, the directory a is empty, so b's tool is
  // returned before c is ever looked at.
  const std::vector<Case> cases = {
      {root + "/a:" + root + "/b:" + root + "/c", "tool", b},
      {root + "/c:" + root + "/b", "tool", c},
      {root + "/d:" + root + "/c", "tool", c},  // directories are skipped
      {root + "/e:" + root + "/c", "tool", c},  // so are files that do not execute
      {root + "/b/../c", "tool", c},            // the found path is cleaned
      {root + "/b/", "tool", b},
      {"rel:" + root + "/c", "tool", "exec: \"tool\": " + kRelative},
      {":" + root + "/c", "tool", "exec: \"tool\": " + kRelative},  // empty entry: "."
      {root + "/c:", "tool", c},
      {root + "/a:", "tool", "exec: \"tool\": " + kRelative},  // trailing empty entry
      {root + "/a", "tool", "exec: \"tool\": " + kNotFound},
      {"", "tool", "exec: \"tool\": " + kNotFound},
      {std::nullopt, "tool", "exec: \"tool\": " + kNotFound},
      {root + "/a:" + root + "/d:" + root + "/e", "tool", "exec: \"tool\": " + kNotFound},
      {root + "/b", "no\"such", "exec: \"no\\\"such\": " + kNotFound},
      {root + "/b", "./tool", "./tool"},  // a name with a slash is used as it is
      {root + "/b", "/does/not/exist", "/does/not/exist"},
  };
  for (const Case& tc : cases) {
    ScopedEnv env("PATH", tc.path);
    Result<std::string> got = lookPath(tc.name);
    // Each case sets PATH afresh through a ScopedEnv that restores it at the end of the iteration.
    EXPECT_EQ(got ? *got : got.error().message(), tc.want)
        << "PATH=" << tc.path.value_or("<unset>") << " name=" << tc.name;
  }
}

// An exit code is reported as exit status n, and a death by signal as signal: followed by the
// signal's name. errnum is 0 in both cases, since the tool did start.
TEST_F(Spawn, RunToolReportsHowTheToolEnded) {
  struct Case {
    std::string script;
    std::string want;
  };
  // ulimit -c 0 keeps the shell from dumping core, so the abort is reported without a core-dumped
  // suffix.
  const std::vector<Case> cases = {
      {"exit 0", "ok"},
      {"exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
      {"ulimit -c 0; kill -ABRT $$", "signal: aborted"},
  };
  for (const Case& tc : cases) {
    ToolRun run = runTool("sh", {"-c", tc.script});
    EXPECT_EQ(statusText(run), tc.want) << tc.script;
    if (!run.status) {
      EXPECT_EQ(run.status.error().errnum(), 0) << tc.script;
    }
  }
}

// Takes raw wait statuses: the exit code sits in the second byte, the signal number in the low
// seven bits, and 0x80 marks a core dump. For example, 1 << 8 is 256, which reads as exit code 1.
// A status of 0 is a clean exit and gives empty text.
TEST(DescribeWaitStatus, NamesExitCodesAndSignals) {
  struct Case {
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, ""},
      {1 << 8, "exit status 1"},
      {2 << 8, "exit status 2"},
      {127 << 8, "exit status 127"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGSEGV, "signal: segmentation fault"},
      {SIGPIPE, "signal: broken pipe"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
  };
  for (const Case& tc : cases) EXPECT_EQ(describeWaitStatus(tc.status), tc.want) << tc.status;
}

// The child's standard output and standard error are one pipe, so the text interleaves exactly in
// write order. printf out2 writes no line feed, so err2 lands on the same line. Nothing is
// trimmed.
TEST_F(Spawn, OutputAndErrorShareOnePipeInWriteOrder) {
  ToolRun run =
      runTool("sh", {"-c", "echo out1; echo err1 >&2; printf out2; echo err2 >&2; exit 2"});
  EXPECT_EQ(statusText(run), "exit status 2");
  EXPECT_EQ(run.output, "out1\nerr1\nout2err2\n");  // untrimmed
}

// sh -c takes the first operand after the script as $0, so zero never shows among the printed
// words. No shell stands between the runner and the child, so *, $HOME and ; arrive unexpanded and
// the empty argument survives as []. In the command line from /proc each NUL becomes a blank, so
// the empty word shows up as two blanks in a row.
TEST_F(Spawn, ArgumentsReachTheToolAsWordsWithArgvZeroAsGiven) {
  // The tool prints its words, then its own command line with NULs as blanks.
  const std::string script = "printf '[%s]' \"$@\"; tr '\\0' ' ' < /proc/$$/cmdline";
  ToolRun run = runTool("sh", {"-c", script, "zero", "a b", "", "*", "$HOME", "c;d"});
  EXPECT_EQ(statusText(run), "ok");
  EXPECT_EQ(run.output, "[a b][][*][$HOME][c;d]sh -c " + script + " zero a b  * $HOME c;d ");
}

// Without input the child's standard input is /dev/null, so cat ends at once. With input the text
// is written and the pipe closed, so cat sees end-of-file right after it, and an empty text gives
// end-of-file at once.
TEST_F(Spawn, StandardInputIsNullOrTheGivenText) {
  ToolRun none = runTool("sh", {"-c", "readlink /proc/self/fd/0; cat; echo END"});
  EXPECT_EQ(statusText(none), "ok");
  EXPECT_EQ(none.output, "/dev/null\nEND\n");

  const std::string input = "line one\nline two";
  ToolRun fed = runTool("sh", {"-c", "cat; echo END"}, &input);
  EXPECT_EQ(statusText(fed), "ok");
  EXPECT_EQ(fed.output, "line one\nline twoEND\n");  // cat saw end-of-file after the text

  const std::string empty;
  ToolRun nothing = runTool("sh", {"-c", "cat; echo END"}, &empty);
  EXPECT_EQ(nothing.output, "END\n");
}

// 3 MiB is far more than a pipe buffer holds. runTool must therefore read output while it is still
// writing input: writing everything first would block forever once cat stopped to wait for its
// output to be read.
TEST_F(Spawn, LargeInputAndOutputDoNotDeadlock) {
  const std::string input(3 << 20, 'x');
  // Echoes everything back: output fills while input is still being written.
  ToolRun echo = runTool("cat", {}, &input);
  EXPECT_EQ(statusText(echo), "ok");
  EXPECT_EQ(echo.output.size(), input.size());
  EXPECT_EQ(echo.output, input);

  // Writes a lot before it reads anything.
  ToolRun late = runTool("sh", {"-c", "head -c 2000000 /dev/zero; wc -c"}, &input);
  EXPECT_EQ(statusText(late), "ok");
  EXPECT_EQ(late.output.size(), 2000000u + std::to_string(input.size()).size() + 1);
  EXPECT_TRUE(late.output.ends_with(std::to_string(input.size()) + "\n"))
      << late.output.substr(2000000);
}

// The child exits or closes its input while input is still being written, so the writes fail. The
// run must still report the child's own status. Afterwards no SIGPIPE may be pending in this
// thread, and the thread's blocked mask must match the one taken before.
TEST_F(Spawn, AToolThatIgnoresItsInputEndsTheRunWithoutSigpipe) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  const std::string input(4 << 20, 'y');
  for (const char* script : {"exit 0", "exit 3", "exec 0<&-; echo closed"}) {
    ToolRun run = runTool("sh", {"-c", script}, &input);
    EXPECT_EQ(statusText(run), std::string(script) == "exit 3" ? "exit status 3" : "ok") << script;
  }
  sigset_t pending, after;
  sigpending(&pending);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
}

// When the path is found but starting fails, the text reads fork/exec with the full path, and
// errno is kept. A file without execute permission and a directory both give EACCES. An executable
// file with no #! line gives ENOEXEC, and a #! naming a missing interpreter gives ENOENT. A name
// not found on PATH keeps the exec: wording with errnum 0. No output is collected in any of these
// cases.
TEST_F(Spawn, StartFailuresNameThePathAndKeepTheErrno) {
  const std::string text = dir_.write("bin/text", "not a program\n", 0644);
  const std::string garbage = dir_.write("bin/garbage", "neither a program nor a script\n", 0755);
  const std::string noInterp = dir_.write("bin/nointerp", "#!/nonexistent/interp\n", 0755);
  ScopedEnv env("PATH", dir_.path() + "/bin");
  struct Case {
    std::string name;
    std::string want;
    int errnum;
  };
  const std::vector<Case> cases = {
      {text, "fork/exec " + text + ": permission denied", EACCES},
      {"garbage", "fork/exec " + garbage + ": exec format error", ENOEXEC},
      {"nointerp", "fork/exec " + noInterp + ": no such file or directory", ENOENT},
      {dir_.path(), "fork/exec " + dir_.path() + ": permission denied", EACCES},
      {"missing", "exec: \"missing\": " + kNotFound, 0},
  };
  for (const Case& tc : cases) {
    ToolRun run = runTool(tc.name, {"arg"});
    EXPECT_EQ(statusText(run), tc.want);
    if (!run.status) {
      EXPECT_EQ(run.status.error().errnum(), tc.errnum) << tc.name;
    }
    EXPECT_EQ(run.output, "");
  }
}

// Opens a descriptor without close-on-exec at a high number, as a careless
// library might; no child may see it.
class LeakedFd {
 public:
  // F_DUPFD copies the descriptor without FD_CLOEXEC, so the copy at 77 or above would be
  // inherited by any child that did not close it explicitly.
  LeakedFd() {
    int fd = ::open("/dev/null", O_RDONLY);
    fd_ = ::fcntl(fd, F_DUPFD, 77);
    ::close(fd);
  }
  ~LeakedFd() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A listing of exactly 0 to 3 shows that descriptor 77 and the parent's pipe ends stayed out of
// the child, with or without input.
TEST_F(Spawn, ChildrenGetOnlyTheirStandardDescriptors) {
  LeakedFd leaked;
  ASSERT_GE(leaked.fd(), 77);
  // ls opens the directory it lists, as descriptor 3.
  ToolRun run = runTool("ls", {"/proc/self/fd"});
  EXPECT_EQ(statusText(run), "ok");
  EXPECT_EQ(run.output, "0\n1\n2\n3\n");

  const std::string input = "x";
  ToolRun fed = runTool("ls", {"/proc/self/fd"}, &input);
  EXPECT_EQ(fed.output, "0\n1\n2\n3\n");

  // runSilently's child, through a file since its output goes nowhere.
  const std::string listing = dir_.path() + "/fds";
  // runSilently sends output nowhere, so the shell redirects ls to a file. The redirection puts
  // the file on descriptor 1, which gives the same four entries.
  EXPECT_TRUE(runSilently("sh", {"-c", "ls /proc/self/fd > " + listing}));
  std::ifstream in(listing);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "0\n1\n2\n3\n");
}

// Blocks four signals and sets four others to be ignored or caught, then checks through /proc that
// a child starts with nothing blocked and nothing ignored. exec resets caught signals by itself,
// but ignored signals and the mask are inherited, so the spawn code has to clear them.
TEST_F(Spawn, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
  sigset_t block, oldMask;
  sigemptyset(&block);
  for (int sig : {SIGUSR1, SIGTERM, SIGCHLD, SIGRTMIN + 2}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  struct sigaction ignore {
  }, catcher{}, saved[4];
  ignore.sa_handler = SIG_IGN;
  catcher.sa_handler = [](int) {};
  const int touched[4] = {SIGUSR2, SIGINT, SIGHUP, SIGQUIT};
  // The first three signals get SIG_IGN and SIGQUIT gets the empty handler. saved keeps each old
  // action for the restore at the end.
  for (int i = 0; i < 4; ++i) ::sigaction(touched[i], i < 3 ? &ignore : &catcher, &saved[i]);

  // All-zero masks, in the sixteen hex digits /proc prints for a signal set.
  const std::string want = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  ToolRun run = runTool("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  EXPECT_EQ(run.output, want);

  // The engine's spawn, with its output through a pipe of ours.
  int p[2];
  // O_CLOEXEC keeps both pipe ends out of the child except where fds maps one in.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  SpawnSpec job;
  job.path = "grep";
  job.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  // Each index of fds is a child descriptor number. Here 1 and 2 both get the write end, and the
  // -1 at 0 gives /dev/null, as the readlink of descriptor 0 in the mapping test shows.
  job.fds = {-1, p[1], p[1]};
  Result<Child> child = spawnProcess(job);
  ::close(p[1]);
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  ::close(child->pidfd);
  EXPECT_EQ(out, want);
  EXPECT_EQ(status, 0);

  for (int i = 0; i < 4; ++i) ::sigaction(touched[i], &saved[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

// Answers every run with a fixed failure and fixed output, and every silent run with true, so any
// result seen can only have come from here.
struct Recorder : ToolRunner {
  std::vector<std::string> calls;
  ToolRun run(const std::string& name, const std::vector<std::string>& args,
              const std::string* input) override {
    calls.push_back("run " + name + " " + std::to_string(args.size()) +
                    (input ? " " + *input : ""));
    return ToolRun{fail(Error("exit status 9")), "recorded"};
  }
  bool runSilently(const std::string& name, const std::vector<std::string>&) override {
    calls.push_back("silent " + name);
    return true;
  }
};

// While the recorder is installed, runTool and runSilently reach it and no process starts, and the
// input text is passed along. Setting nullptr brings the real runner back, as the last two checks
// show with the real answers of true and false.
TEST_F(Spawn, AnInstalledRunnerTakesEveryRun) {
  Recorder recorder;
  setToolRunner(&recorder);
  const std::string script = "flush ruleset";
  ToolRun a = runTool("nft", {"-f", "-"}, &script);
  ToolRun b = runTool("true", {});
  bool silent = runSilently("false", {});
  setToolRunner(nullptr);
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"run nft 2 flush ruleset", "run true 0", "silent false"}));
  EXPECT_EQ(statusText(a), "exit status 9");
  EXPECT_EQ(b.output, "recorded");
  EXPECT_TRUE(silent);
  // The real runner again.
  EXPECT_EQ(statusText(runTool("true", {})), "ok");
  EXPECT_FALSE(runSilently("false", {}));
}

// Only a child that ran and exited with status 0 gives true. A nonzero exit, a signal, a tool not
// on PATH or a file that cannot run all give false. Its standard input and output are /dev/null.
// The $$ in the second check points at the shell itself, because inside $( ) the command's own
// descriptor 1 is the capture pipe.
TEST_F(Spawn, RunSilentlyAnswersOnlyForExitStatusZero) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool want;
  };
  const std::vector<Case> cases = {
      {"true", {}, true},
      {"false", {}, false},
      {"sh", {"-c", "echo noise; echo more >&2; exit 0"}, true},
      {"sh", {"-c", "test \"$(readlink /proc/self/fd/0)\" = /dev/null"}, true},
      {"sh", {"-c", "test \"$(readlink /proc/$$/fd/1)\" = /dev/null"}, true},
      {"sh", {"-c", "kill -TERM $$"}, false},
      {"no-such-tool-anywhere", {}, false},
      {"/etc/passwd", {}, false},
  };
  for (const Case& tc : cases) EXPECT_EQ(runSilently(tc.name, tc.args), tc.want) << tc.name;
}

TEST_F(Spawn, RunsFromManyThreadsAtOnceKeepTheirPipesApart) {
  // Every child sees only its own three descriptors even while other threads
  // hold pipes of their own children open.
  constexpr int kThreads = 4;
  // Four threads do fifteen runs each, and on every fifth run (i equal to 0, 5 and 10) they also
  // make a direct spawnProcess call, three per thread.
  constexpr int kRuns = 15;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string input = "thread " + std::to_string(t) + " run " + std::to_string(i);
        // Every third run lists its own descriptors. The others echo their input and count the
        // descriptors ls sees inside a pipeline.
        ToolRun run = i % 3 == 0 ? runTool("ls", {"/proc/self/fd"})
                                 : runTool("sh", {"-c", "cat; ls /proc/self/fd | wc -l"}, &input);
        seen[static_cast<size_t>(t)].push_back(run.output);
        if (i % 5 == 0) {
          SpawnSpec job;
          job.path = "true";
          job.argv = {"true"};
          job.fds = {-1, -1, -1};
          job.newProcessGroup = true;
          Result<Child> child = spawnProcess(job);
          if (child) {
            int status = -1;
            ::waitpid(child->pid, &status, 0);
            ::close(child->pidfd);
            // describeWaitStatus gives empty text for a clean exit, so a success is recorded as
            // spawned followed by nothing.
            seen[static_cast<size_t>(t)].push_back("spawned " + describeWaitStatus(status));
          } else {
            seen[static_cast<size_t>(t)].push_back(child.error().message());
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> want;
    for (int i = 0; i < kRuns; ++i) {
      // ls in a pipeline has four descriptors: 0, 1, 2 and its directory.
      want.push_back(i % 3 == 0
                         ? "0\n1\n2\n3\n"
                         : "thread " + std::to_string(t) + " run " + std::to_string(i) + "4\n");
      if (i % 5 == 0) want.push_back("spawned ");
    }
    EXPECT_EQ(seen[static_cast<size_t>(t)], want) << "thread " << t;
  }
}

// Reads a pipe to its end.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Writes a file and returns a close-on-exec descriptor for it, at the lowest free number no lower
// than minFd, and closes the original descriptor.
int openWith(const TempDir& dir, const std::string& name, const std::string& content, int minFd) {
  std::string path = dir.write(name, content, 0644);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, minFd);
  ::close(fd);
  return high;
}

// The child's a and b are fed from the parent's b and a, so each source sits on a number the other
// one needs. Copying them one by one in place would overwrite a source before it was used. c maps
// onto itself, so it must lose close-on-exec in the child only.
TEST_F(Spawn, SpawnProcessMapsDescriptorsEvenWhenTheyCollide) {
  LeakedFd leaked;
  // Two sources inside the target range, swapped, and one on its own number.
  const int a = openWith(dir_, "a", "A", 50);
  const int b = openWith(dir_, "b", "B", 50);
  const int c = openWith(dir_, "c", "C", 60);
  ASSERT_LT(b, 60);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  SpawnSpec job;
  job.path = "sh";
  job.argv = {"sh", "-c",
              "cat /proc/self/fd/" + std::to_string(a) + " /proc/self/fd/" + std::to_string(b) +
                  " /proc/self/fd/" + std::to_string(c) + "; echo; readlink /proc/self/fd/0 " +
                  "/proc/self/fd/7; ls /proc/self/fd | wc -l; echo err >&2"};
  // fds has c + 1 entries, so the child holds every number from 0 to c, and the -1 entries become
  // /dev/null. For example, with c at 60 the child holds 61 descriptors, ls opens one more, and wc
  // prints 62.
  job.fds.assign(static_cast<size_t>(c) + 1, -1);
  job.fds[1] = p[1];
  job.fds[2] = p[1];
  job.fds[static_cast<size_t>(a)] = b;
  job.fds[static_cast<size_t>(b)] = a;
  job.fds[static_cast<size_t>(c)] = c;
  Result<Child> child = spawnProcess(job);
  ::close(p[1]);
  ASSERT_TRUE(child) << child.error().message();
  // Drained before waitpid, so a full pipe can never hold the child up. The text reads BAC because
  // the child's a reads the parent's b.
  std::string out = drain(p[0]);
  ::close(p[0]);
  int status = -1;
  ::waitpid(child->pid, &status, 0);
  ::close(child->pidfd);
  // c + 1 mapped descriptors, and the one that ls opens.
  EXPECT_EQ(out, "BAC\n/dev/null\n/dev/null\n" + std::to_string(c + 2) + "\nerr\n");
  EXPECT_EQ(status, 0);
  // The parent's descriptors are untouched.
  char ch = 0;
  // The parent's a still reads its own file from offset 0, untouched by the child's shuffle.
  EXPECT_EQ(::pread(a, &ch, 1, 0), 1);
  EXPECT_EQ(ch, 'A');
  // c keeps close-on-exec in the parent, though the child received it without the flag.
  EXPECT_NE(::fcntl(c, F_GETFD) & FD_CLOEXEC, 0);
  for (int fd : {a, b, c}) ::close(fd);
}

// With newProcessGroup set, the child leads its own group, so its group id equals its pid and
// differs from ours. The pidfd is close-on-exec and becomes readable when the child ends. poll
// waits for that before the child is reaped.
TEST_F(Spawn, SpawnProcessStartsANewProcessGroupAndGivesAPidfd) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  SpawnSpec job;
  job.path = "cat";
  job.argv = {"cat"};
  job.fds = {in[0], -1, -1};
  job.newProcessGroup = true;
  Result<Child> child = spawnProcess(job);
  ::close(in[0]);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  EXPECT_NE(::getpgid(child->pid), ::getpgrp());
  ASSERT_GE(child->pidfd, 0);
  EXPECT_NE(::fcntl(child->pidfd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(in[1]);  // cat sees end-of-file and ends
  pollfd pfd{child->pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, -1), 1);  // readable once the process has ended
  int status = -1;
  EXPECT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_EQ(status, 0);
  ::close(child->pidfd);

  // Without a new group the child stays in ours.
  job.newProcessGroup = false;
  // A path containing a slash is used as given, argv[0] may differ from it, and an empty fds is
  // accepted.
  job.path = "/bin/sh";
  job.argv = {"sh", "-c", "exit 4"};
  job.fds = {};
  child = spawnProcess(job);
  ASSERT_TRUE(child);
  EXPECT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_EQ(describeWaitStatus(status), "exit status 4");
  ::close(child->pidfd);
}

// Needs root to change ids, so the test skips otherwise. The child must come out with the given
// uid and gid, that gid as its only supplementary group, and empty permitted and effective
// capability sets. The parent keeps its own ids.
TEST_F(Spawn, SpawnProcessDropsToTheGivenIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  SpawnSpec job;
  job.path = "sh";
  job.argv = {"sh", "-c",
              "id -u; id -g; id -G; grep -E '^(Cap(Eff|Prm)|Groups):' /proc/self/status"};
  job.fds = {-1, p[1], p[1]};
  job.credentials = SpawnSpec::Credentials{4001, 4242};
  Result<Child> child = spawnProcess(job);
  ::close(p[1]);
  ASSERT_TRUE(child) << child.error().message();
  std::string out = drain(p[0]);
  ::close(p[0]);
  int status = -1;
  ::waitpid(child->pid, &status, 0);
  ::close(child->pidfd);
  EXPECT_EQ(
      out,
      "4001\n4242\n4242\nGroups:\t4242 \nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n");
  EXPECT_EQ(status, 0);
  // The daemon itself keeps its ids.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
}

// The ids of this thread's children, zombies included.
std::string children() {
  // Read as raw text so the lists from before and after can be compared directly.
  std::ifstream in("/proc/thread-self/children");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An exec failure in the child comes back with the fork/exec wording and its errno. A descriptor
// in fds that the parent has not opened, 999 here, gives EBADF. A bare name not on PATH keeps the
// exec: wording with errnum 0.
TEST_F(Spawn, SpawnProcessFailuresReadForkExec) {
  const std::string text = dir_.write("text", "plain\n", 0644);
  struct Case {
    SpawnSpec job;
    std::string want;
    int errnum;
  };
  std::vector<Case> cases;
  // The fields in order are path, argv, fds, newProcessGroup and credentials.
  cases.push_back({SpawnSpec{"/nonexistent/engine", {"engine"}, {-1}, true, std::nullopt},
                   "fork/exec /nonexistent/engine: no such file or directory", ENOENT});
  cases.push_back({SpawnSpec{text, {text}, {}, false, std::nullopt},
                   "fork/exec " + text + ": permission denied", EACCES});
  cases.push_back({SpawnSpec{"/bin/true", {"true"}, {-1, 999}, false, std::nullopt},
                   "fork/exec /bin/true: bad file descriptor", EBADF});
  cases.push_back({SpawnSpec{"no-such-engine", {"x"}, {}, false, std::nullopt},
                   "exec: \"no-such-engine\": " + kNotFound, 0});
  // Taken before the loop, so any failed start that left an unreaped child would add its pid to
  // the later reading.
  const std::string before = children();
  for (const Case& tc : cases) {
    Result<Child> child = spawnProcess(tc.job);
    ASSERT_FALSE(child) << tc.want;
    EXPECT_EQ(child.error().message(), tc.want);
    EXPECT_EQ(child.error().errnum(), tc.errnum) << tc.want;
  }
  // A failed start leaves no child behind: the failed child was reaped.
  EXPECT_EQ(children(), before);
}

}  // namespace
}  // namespace kivane
