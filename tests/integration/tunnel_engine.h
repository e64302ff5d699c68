// Files for the test engine (tests/engine): its configurations, its reports,
// and a root-owned file it must not be able to write. They live in a
// directory of their own that the unprivileged users the engine runs as can
// reach, since the sandbox shares the host's file system outside /etc and /run.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

namespace kivane::test {

class EngineFiles {
 public:
  EngineFiles() {
    char tmpl[] = "/tmp/kivane-engine-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    // Reports are written by whichever user the engine runs as.
    ::mkdir(outDir().c_str(), 0777);
    ::chmod(outDir().c_str(), 0777);
    write(rootOwnedFile(), "root's\n");
    ::chmod(rootOwnedFile().c_str(), 0644);
  }
  ~EngineFiles() {
    if (dir_.empty()) return;
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  EngineFiles(const EngineFiles&) = delete;
  EngineFiles& operator=(const EngineFiles&) = delete;

  const std::string& dir() const { return dir_; }
  std::string outDir() const { return dir_ + "/out"; }
  std::string rootOwnedFile() const { return dir_ + "/root-owned"; }
  std::string reportPath(const std::string& name) const {
    return outDir() + "/" + name + ".report";
  }

  // Writes NAME.conf selecting `mode` ("run", "ignore-term", "exit"), with a
  // report at reportPath(NAME) and a write probe of the root-owned file, plus
  // `extra` lines. Any earlier report of that name is removed. Returns the path.
  std::string config(const std::string& name, const std::string& mode,
                     const std::string& extra = "") {
    ::unlink(reportPath(name).c_str());
    std::string path = dir_ + "/" + name + ".conf";
    write(path, "mode=" + mode + "\nreport=" + reportPath(name) +
                    "\nprobe-write=" + rootOwnedFile() + "\n" + extra);
    ::chmod(path.c_str(), 0644);
    return path;
  }

  // The engine's report as key=value pairs, once it is there; empty when it
  // does not appear within the timeout.
  std::map<std::string, std::string> waitReport(
      const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::ifstream in(reportPath(name));
      if (in) return parse(in);
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "no engine report at " << reportPath(name);
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
    if (!out) ADD_FAILURE() << "cannot write " << path;
  }

 private:
  static std::map<std::string, std::string> parse(std::istream& in) {
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
  }

  std::string dir_;
};

// The daemon with the test engine as its tunnel engine.
inline SandboxOptions withTestEngine() {
  SandboxOptions o;
  o.env.push_back(std::string("KIVANE_HEV_BINARY=") + KIVANE_TEST_ENGINE_PATH);
  return o;
}

// Whether a process of the sandbox's PID namespace exists.
inline bool aliveInside(const Sandbox& sb, long pid) {
  return sb.run({"kill", "-0", std::to_string(pid)}).status == 0;
}

inline bool linkExistsInside(const Sandbox& sb, const std::string& name) {
  return sb.run({"ip", "link", "show", "dev", name}).status == 0;
}

// Waits up to `timeout` for `pred` to hold; whether it did.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kivane::test
