// Recorders for what the worker hands to its owner: notifications and notices.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Dialogs.h"
#include "base/Notify.h"

namespace kovrax::test {

// Every notification in the order of posting, safe to read while the worker posts.
class RecordingSink : public INotifySink {
 public:
  struct Event {
    int code;
    long long value;
    std::string text;  // a PostText line in UTF-8 (recorded as code 3, value 1)
    bool isText = false;
  };
  // onPost, when given, sees every Post first; what it throws goes back to the poster.
  explicit RecordingSink(std::function<void(int code, long long value)> onPost = {});

  void Post(int code, long long value) override;
  void PostText(std::string cp1250) override;
  std::string VersionLine() override { return "KovraX V9.9.9 test"; }

  std::vector<Event> Events() const;
  // The Post calls alone, as (code, value).
  std::vector<std::pair<int, long long>> Posts() const;
  // The PostText lines alone, in UTF-8.
  std::vector<std::string> Texts() const;
  bool HasText(const std::string& text) const;
  // How often Post(code, value) came.
  std::size_t Count(int code, long long value) const;
  // Waits (bounded) until the predicate holds over the events.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void Add(Event e);

  const std::function<void(int, long long)> onPost_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// Every notice shown, without waiting for anyone to close it.
class RecordingNotice : public INoticeBox {
 public:
  void Notice(const std::string& caption, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    captions.push_back(caption);
    texts.push_back(text);
  }
  // Read only once the worker is done with notices.
  std::vector<std::string> captions;
  std::vector<std::string> texts;

 private:
  std::mutex mutex_;
};

}  // namespace kovrax::test
