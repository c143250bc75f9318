// One copy per program path: the first copy holds a per-user abstract socket whose name is
// derived from the program path; a second copy connects to it (the signal) and ends.
// TSemaforThread is the first copy's watcher of that socket.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kovrax {

// The program file of this process, symbolic links resolved.
std::string ProgramPath();
// The instance name for a program path and a user: "kovrax.<uid>.<hash of the path>".
std::string SingleInstanceName(const std::string& programPath, uid_t uid);

class TSemaforThread {
 public:
  enum class Claim { First, Signalled };

  // Claims the name. First: *out holds the claim (start its watcher). Signalled: another copy
  // of this user holds it and has been told; end now. When a process of another user holds the
  // name, the start goes on without a claim. Raises entry 1014 for "CreateEvent" when the
  // socket cannot be made.
  static Claim ClaimName(const std::string& name, std::unique_ptr<TSemaforThread>* out);

  ~TSemaforThread();
  TSemaforThread(const TSemaforThread&) = delete;
  TSemaforThread& operator=(const TSemaforThread&) = delete;

  // Starts the watcher: onSignal runs on the watcher thread for each second start of this user;
  // onFailure, with the log text (UTF-8) of what ended the watcher, if something does. Raises
  // "Ne morem narediti Semafor niti" when the thread cannot be started.
  void Start(std::function<void()> onSignal, std::function<void(const std::string&)> onFailure = {});
  // Marks it terminated, wakes it and lets it end.
  void Terminate();

 private:
  TSemaforThread(int listenFd, int wakeFd);
  static std::unique_ptr<TSemaforThread> Hold(int boundFd);
  static Claim TellHolder(int connectedFd, std::unique_ptr<TSemaforThread>* out);
  void Execute() noexcept;
  void Watch();

  int listenFd_;
  int wakeFd_;
  std::atomic<bool> terminated_{false};
  std::function<void()> onSignal_;
  std::function<void(const std::string&)> onFailure_;
  std::thread thread_;
};

}  // namespace kovrax
