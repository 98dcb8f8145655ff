#pragma once
// A LoggerInterface for tests: it keeps every call it receives as an event, and can be told
// to fail or to hold each write at a gate until the test opens it.
//
// Configuration (JSON, as Init receives it):
//   "name":       the Recording (in this process) that receives the events
//   "file":       a file to which each event is also appended as one line (survives _Exit)
//   "fail":       WriteMsg returns an error with this text
//   "fail_on":    WriteMsg fails for a message holding this text, with "refused " + the message
//   "init_error": Init returns an error with this text
//   "gate":       true: each WriteMsg waits at the Recording's gate
//   "batches":    true: each batch is announced by a "batch <size>" event before its writes
// Events: "init", "write <level> <skip> <msg>", "flush", "destroy".

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace wstest::testing {

class Recording {
 public:
  void add(std::string event) {
    {
      std::lock_guard lk(m_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }

  std::vector<std::string> events() const {
    std::lock_guard lk(m_);
    return events_;
  }

  // The messages of the write events, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& e : events()) {
      if (e.rfind("write ", 0) == 0) out.push_back(e.substr(e.find(' ', e.find(' ', 6) + 1) + 1));
    }
    return out;
  }

  // Waits (generously: loaded machines) until `done` holds for the events.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return done(events_); });
  }

  void closeGate() {
    std::lock_guard lk(m_);
    gateOpen_ = false;
  }
  void openGate() {
    {
      std::lock_guard lk(m_);
      gateOpen_ = true;
    }
    cv_.notify_all();
  }
  // Counts the writes waiting at the gate.
  void passGate() {
    std::unique_lock lk(m_);
    ++atGate_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return gateOpen_; });
    --atGate_;
  }
  bool waitAtGate(int n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return atGate_ >= n; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool gateOpen_ = true;
  int atGate_ = 0;
};

// The recordings of this process by name; never destroyed, as dispatchers may outlive a test.
inline Recording& recording(const std::string& name) {
  static auto* const kAll = new std::map<std::string, std::unique_ptr<Recording>>;
  static std::mutex m;
  std::lock_guard lk(m);
  auto& r = (*kAll)[name];
  if (!r) r = std::make_unique<Recording>();
  return *r;
}

class RecordingOutput : public log::LoggerInterface {
 public:
  log::Err Init(std::string_view config) override {
    const auto j = nlohmann::json::parse(config);
    if (j.contains("init_error")) return log::Err(j["init_error"].get<std::string>());
    if (j.contains("name")) rec_ = &recording(j["name"].get<std::string>());
    if (j.contains("file")) {
      file_.open(j["file"].get<std::string>(), std::ios::binary | std::ios::app);
    }
    fail_ = j.value("fail", "");
    failOn_ = j.value("fail_on", "");
    gate_ = j.value("gate", false);
    batches_ = j.value("batches", false);
    add("init");
    return log::Err();
  }

  log::Err WriteMsg(std::string_view msg, std::int32_t skip, std::int32_t level) override {
    if (gate_ && rec_ != nullptr) rec_->passGate();
    add(fmt::format("write {} {} {}", level, skip, msg));
    if (!failOn_.empty() && msg.find(failOn_) != std::string_view::npos) {
      return log::Err("refused " + std::string(msg));
    }
    return fail_.empty() ? log::Err() : log::Err(fail_);
  }

  void writeBatch(std::span<const Message> batch, std::vector<Failure>& failed) override {
    if (batches_) add(fmt::format("batch {}", batch.size()));
    LoggerInterface::writeBatch(batch, failed);
  }

  void Flush() override { add("flush"); }
  void Destroy() override { add("destroy"); }

 private:
  void add(std::string event) {
    // Flushed at once: a child of a death test ends without running destructors.
    if (file_.is_open()) file_ << event << '\n' << std::flush;
    if (rec_ != nullptr) rec_->add(std::move(event));
  }

  Recording* rec_ = nullptr;
  std::ofstream file_;
  std::string fail_;
  std::string failOn_;
  bool gate_ = false;
  bool batches_ = false;
};

}  // namespace wstest::testing
