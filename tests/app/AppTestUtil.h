// Helpers for the window's tests: event pumping with a bounded wait, a status window without
// a gateway, and a scripted worker.
#pragma once
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "window/ServerUnit.h"

namespace kovrax::test {

// Delivers posted events until cond holds or the time is up; the final value of cond.
// Only posted events: the window's own timers do not run, so the tests drive them step by step.
inline bool PumpUntil(const std::function<bool()>& cond, int limitMs = 5000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limitMs) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

inline void Pump() { QCoreApplication::sendPostedEvents(); }

// Ends the test program with a failure when the step it guards has not returned within the
// limit: a hang shows as its own message at once, not as the suite's time-out.
class Deadline {
 public:
  Deadline(std::string what, std::chrono::seconds limit) : what_(std::move(what)) {
    watch_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what_.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watch_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

// A worker that runs `onStop` on its own thread when asked to stop, then ends.
class ScriptedWorker : public IWorker {
 public:
  explicit ScriptedWorker(std::function<void()> onStop) : onStop_(std::move(onStop)) {
    thread_ = std::thread([this] {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      onStop_();
    });
  }
  ~ScriptedWorker() override { Stop(); }
  void Stop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> onStop_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The status window after its start-up step, with the given hooks.
inline std::unique_ptr<TMainForm> MakeForm(TShellHooks hooks = {}) {
  auto form = std::make_unique<TMainForm>(std::string(), std::move(hooks));
  form->show();
  QCoreApplication::sendPostedEvents(form.get(), EvAfterCreate);
  return form;
}

// A status window made for each test, and notifications posted to it as the worker posts them.
class FormTest : public testing::Test {
 protected:
  void SetUp() override { form = MakeForm(); }
  void TearDown() override { form.reset(); }
  void Notify(int code, long long value) {
    form->Sink().Post(code, value);
    Pump();
  }
  std::unique_ptr<TMainForm> form;
};

}  // namespace kovrax::test
