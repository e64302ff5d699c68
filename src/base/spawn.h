// Running child processes: by bare name along PATH, never through a shell.
//
// Every descriptor the daemon opens is close-on-exec from birth, so a child
// gets only what is mapped into it here. Children start with default signal
// dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kivane {

// Finds `name` along PATH: the first entry holding an executable regular file
// wins; an empty entry is the current directory. Errors (their text is the
// whole cause):
//   exec: "ip": executable file not found in $PATH
//   exec: "ip": cannot run executable found relative to current directory
// A name holding a slash is used as it is.
Result<std::string> lookPath(const std::string& name);

// The outcome of one tool run: `status` holds the cause of a failure
// ("exit status 1", "signal: killed", "signal: aborted (core dumped)", the
// lookPath errors, "fork/exec /usr/sbin/ip: permission denied"), `output` the
// tool's standard output and error, read through one pipe, untrimmed.
struct ToolRun {
  Result<> status;
  std::string output;
};

// Runs a tool with standard input the null device, or `input` written
// through a pipe and then closed; output and error captured together; waits
// for its end without a time limit.
ToolRun runTool(const std::string& name, const std::vector<std::string>& args,
                const std::string* input = nullptr);

// Runs a tool with all three standard streams on the null device; true when
// it started and exited with status 0.
bool runSilently(const std::string& name, const std::vector<std::string>& args);

// Tests replace the runner to record argument vectors. Not thread-safe: set it
// before any request runs.
struct ToolRunner {
  virtual ~ToolRunner() = default;
  virtual ToolRun run(const std::string& name, const std::vector<std::string>& args,
                      const std::string* input) = 0;
  virtual bool runSilently(const std::string& name, const std::vector<std::string>& args) = 0;
};
// nullptr restores the real runner.
void setToolRunner(ToolRunner* runner);

// A long-lived child (the tunnel engine).
struct SpawnSpec {
  std::string path;               // looked up along PATH when it holds no slash
  std::vector<std::string> argv;  // argv[0] included
  // Child descriptor i is parent descriptor fds[i]; -1 means the null device.
  // Nothing else reaches the child.
  std::vector<int> fds;
  bool newProcessGroup = false;
  // When set, the child drops to these ids (supplementary groups: just gid)
  // before it executes, and so holds no capabilities unless uid is 0.
  struct Credentials {
    uid_t uid;
    gid_t gid;
  };
  std::optional<Credentials> credentials;
};

struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // close-on-exec; owned by the caller
};

// Starts the child. Errors read "fork/exec PATH: <system text>" or the
// lookPath errors.
Result<Child> spawnProcess(const SpawnSpec& job);

// Describes a wait status the way tool failures print it: "exit status 2",
// "signal: killed"; empty for exit status 0.
std::string describeWaitStatus(int status);

}  // namespace kivane
