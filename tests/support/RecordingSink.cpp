/*
 * Records every notification a worker posts under one mutex, and wakes waiters on a condition
 * variable after each one. Post and PostText both go through Add; readers take a copy of the list,
 * and Posts, Texts, HasText and Count filter that copy.
 */
#include "support/RecordingSink.h"

#include <algorithm>

#include "base/Codepage.h"

namespace kovrax::test {

RecordingSink::RecordingSink(std::function<void(int, long long)> onPost) : onPost_(std::move(onPost)) {}

void RecordingSink::Post(int code, long long value) {
  // onPost_ runs before recording, so a Post whose callback throws is not recorded.
  if (onPost_) onPost_(code, value);
  Add({code, value, {}, false});
}

void RecordingSink::PostText(std::string cp1250) { Add({NotifyText, 1, Cp1250ToUtf8(cp1250), true}); }

void RecordingSink::Add(Event e) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  // Notified after the lock is released; WaitFor checks its predicate again on every wake.
  cv_.notify_all();
}

std::vector<RecordingSink::Event> RecordingSink::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::pair<int, long long>> RecordingSink::Posts() const {
  std::vector<std::pair<int, long long>> posts;
  for (const Event& e : Events())
    if (!e.isText) posts.emplace_back(e.code, e.value);
  return posts;
}

std::vector<std::string> RecordingSink::Texts() const {
  std::vector<std::string> texts;
  for (const Event& e : Events())
    if (e.isText) texts.push_back(e.text);
  return texts;
}

bool RecordingSink::HasText(const std::string& text) const {
  const std::vector<std::string> texts = Texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::size_t RecordingSink::Count(int code, long long value) const {
  const auto posts = Posts();
  return static_cast<std::size_t>(std::count(posts.begin(), posts.end(), std::pair<int, long long>{code, value}));
}

bool RecordingSink::WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // pred runs with mutex_ held, so it must not call Events or anything else that takes that lock;
  // when time runs out, the predicate's last value is returned.
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool RecordingSink::WaitForText(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<Event>& events) {
        return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.isText && e.text == text; });
      },
      timeout);
}

}  // namespace kovrax::test
