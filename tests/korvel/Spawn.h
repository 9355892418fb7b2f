// Running a tool as a child process with a deadline and a memory cap, and
// what it used: its exit status, its output, how long it took and its peak
// resident memory. A child that outlives the deadline or grows past the cap
// is killed, so a tool that hangs or swallows memory fails its test instead
// of stopping the suite or the machine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "KorvelRun.h"

extern char** environ;

namespace korvel::test {

struct SpawnResult {
  int Status = -1;        // exit status; -1 if killed by a signal or the deadline
  bool TimedOut = false;
  bool OverMemory = false;  // killed at the memory cap
  double Seconds = 0;
  uint64_t PeakRssBytes = 0;
  std::string Out;
  std::string Err;
};

// Resident bytes of a live process, from /proc; 0 if it cannot be read.
inline uint64_t ResidentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

inline SpawnResult Spawn(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::seconds deadline = std::chrono::seconds(60),
                         uint64_t memoryCap = uint64_t{2} << 30) {
  ScratchDir io;
  const std::string out = io.File("out"), err = io.File("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnResult r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return r;

  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    r.TimedOut = std::chrono::steady_clock::now() - start > deadline;
    r.OverMemory = ResidentBytes(pid) > memoryCap;
    if (r.TimedOut || r.OverMemory) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.Status = !r.TimedOut && !r.OverMemory && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.PeakRssBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // ru_maxrss is in KiB
  r.Out = ReadText(out);
  r.Err = ReadText(err);
  return r;
}

}  // namespace korvel::test
