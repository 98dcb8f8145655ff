// The logging library's core: the adapter registry, the Logger with its dispatcher, the listed
// loggers and the ways a logger is made and listed (the NewLoggers of log.hpp and what every
// NewLogger does; the adapters' own are with the adapters).

#include "log/log.hpp"

#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "log/detail/batch_queue.hpp"
#include "log/detail/builtin_adapters.hpp"
#include "log/detail/line_writer.hpp"
#include "log/detail/logger_access.hpp"
#include "log/detail/message_text.hpp"
#include "log/detail/os.hpp"
#include "log/detail/writer_role.hpp"

namespace wstest::log {
namespace {

// A programming error in the set-up: report and end at once, without static destructors,
// since dispatcher threads may still run.
[[noreturn]] void abortWith(std::string_view text) {
  detail::writeLine(detail::Stream::err, text);
  detail::endProcess(2);
}

using Registry = std::map<std::string, loggerType, std::less<>>;

void enter(Registry& adapters, std::string_view name, loggerType log) {
  if (!log) abortWith("log: register provider is nil");
  if (adapters.contains(name)) {
    abortWith(fmt::format("log: register called twice for provider \"{}\"", name));
  }
  adapters.emplace(std::string(name), std::move(log));
}

// Made on first use, with the built-in adapters entered first, so that whatever registers
// later meets them. Never destroyed: nothing may outlive it at exit.
Registry& adapters() {
  static Registry* const kRegistry = [] {
    auto* r = new Registry;
    for (const detail::BuiltInAdapter& a : detail::builtInAdapters()) enter(*r, a.name, a.make);
    return r;
  }();
  return *kRegistry;
}

std::vector<Logger*>& loggerList() {
  static auto* const kList = new std::vector<Logger*>;
  return *kList;
}

// Every logger whose dispatcher runs, listed or not, in the order they were made: CloseAll
// closes them all, so that no thread of the library is left when the process ends. A logger
// leaves the list in its destructor, after its Close; CloseAll holds `lock` while it closes
// them, so none can be destroyed under it. Never destroyed, so that a closer at exit cannot
// meet it gone.
struct OpenLoggers {
  std::mutex lock;
  std::vector<Logger*> loggers;
};

OpenLoggers& openLoggers() {
  static auto* const kOpen = new OpenLoggers;
  return *kOpen;
}

void report(const Err& err) {
  detail::writeLine(detail::Stream::out, "ERROR, unable to WriteMsg: " + err.text());
}

}  // namespace

void Register(std::string_view name, loggerType log) { enter(adapters(), name, std::move(log)); }

struct Logger::State {
  explicit State(std::size_t capacity) : buffered(capacity > 0), queue(capacity) {}

  std::mutex lock;       // held by SetLogger only
  std::mutex closeLock;  // held for the whole of Close: a second closer waits for the first
  const bool buffered;
  detail::WriterRole role;   // capacity 0: callers write, one batch at a time
  detail::BatchQueue queue;  // with a buffer; at capacity 0 it holds nothing, and its consumer
                             // only waits for the stop
  // Written by SetLogger before the first record; read by the writers, Flush and Close.
  std::map<std::string, std::unique_ptr<LoggerInterface>, std::less<>> outputs;
  // The same outputs in the map's order, for the message path: a flat walk.
  std::vector<LoggerInterface*> writers;
  std::thread dispatcher;
  bool closed = false;
  std::vector<LoggerInterface::Failure> failed;  // the writer's, whoever writes

  // The one way records reach the outputs, by whoever writes: a caller at capacity 0 with its
  // own line or with the batch handed to it, the dispatcher or Close with what queued up. Each
  // output writes the whole batch before the next output gets it.
  struct Deliver {
    State& s;
    [[gnu::always_inline]] void operator()(std::span<const LoggerInterface::Message> batch) {
      s.deliver(batch);
    }
  };

  void keep(std::string_view adapter, std::unique_ptr<LoggerInterface> out) {
    outputs.insert_or_assign(std::string(adapter), std::move(out));
    writers.clear();
    for (auto& [name, o] : outputs) writers.push_back(o.get());
  }

  // Queues `m`, or at capacity 0 writes it (or has it written). After Close it is dropped:
  // nothing would write it.
  //
  // At capacity 0 an uncontended line takes the writer role by one CAS and gives it back by
  // another, and, in the file output, takes startLock once (check, count and write of the line
  // in the file it was counted for). Nothing else on the way locks, and nothing allocates: the
  // text is formatted on the caller's stack, and the file output puts it behind its header in
  // the buffer that it reuses for every write. Inline, as are the role and the delivery beneath
  // it, so that the line's write is as few calls deep as can be (see MuxWriter::Write).
  [[gnu::always_inline]] void submit(const LoggerInterface::Message& m) {
    if (buffered) {
      queue.push(m);
      return;
    }
    if (Group& g = group; g.depth > 0) [[unlikely]] {
      g.add(*this, m);
      return;
    }
    Deliver d{*this};
    role.write(m, d);
  }

  // The calling thread's open LineGroup: the texts of its lines end to end, and for each line
  // the logger it goes to and where its text ends. Kept from group to group, so that a group
  // allocates only while its thread's groups grow.
  struct Group {
    struct Line {
      State* to;
      std::size_t end;
      std::int32_t skip;
      std::int32_t level;
    };
    int depth = 0;
    std::string text;
    std::vector<Line> lines;
    std::vector<LoggerInterface::Message> batch;

    void add(State& to, const LoggerInterface::Message& m) {
      text.append(m.msg);
      lines.push_back({&to, text.size(), m.skip, m.level});
    }
    // Writes the lines to their loggers, each logger's as one batch, in the order the loggers
    // were first logged to.
    void write();
  };
  static thread_local Group group;

  // The same with the caller annotation in front of the text. Apart, so that an ordinary line
  // does not carry a second buffer on its stack.
  [[gnu::noinline]] void submitAnnotated(const detail::Frame& f, LoggerInterface::Message m) {
    fmt::memory_buffer annotated;
    detail::annotate(f, m.msg, annotated);
    m.msg = std::string_view(annotated.data(), annotated.size());
    submit(m);
  }

  [[gnu::always_inline]] void deliver(std::span<const LoggerInterface::Message> messages) {
    for (LoggerInterface* out : writers) {
      out->writeBatch(messages, failed);
      for (const LoggerInterface::Failure& f : failed) report(f.err);
      failed.clear();
    }
  }
};

thread_local Logger::State::Group Logger::State::group;

void Logger::State::Group::write() {
  struct Clear {
    Group& g;
    ~Clear() {
      g.text.clear();
      g.lines.clear();
    }
  } clear{*this};
  for (std::size_t first = 0; first < lines.size(); ++first) {
    State* const to = lines[first].to;
    if (to == nullptr) continue;  // written with an earlier logger's
    batch.clear();
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (lines[i].to != to) continue;
      const std::size_t begin = i == 0 ? 0 : lines[i - 1].end;
      batch.push_back({std::string_view(text).substr(begin, lines[i].end - begin), lines[i].skip,
                       lines[i].level});
      lines[i].to = nullptr;
    }
    Deliver d{*to};
    to->role.write(std::span<const LoggerInterface::Message>(batch), d);
  }
}

LineGroup::LineGroup() noexcept { ++Logger::State::group.depth; }

LineGroup::~LineGroup() {
  Logger::State::Group& g = Logger::State::group;
  if (--g.depth > 0) return;
  try {
    g.write();
  } catch (const std::exception& e) {
    report(Err(fmt::format("log: the lines of a group are lost: {}", e.what())));
  } catch (...) {
    report(Err("log: the lines of a group are lost"));
  }
}

Logger::Logger(std::int64_t buffer) {
  const auto refuse = [buffer] {
    abortWith(fmt::format("log: cannot make a message queue of capacity {}", buffer));
  };
  if (buffer < 0 ||
      static_cast<std::uint64_t>(buffer) > std::numeric_limits<std::size_t>::max() / 128) {
    refuse();
  }
  try {
    state_ = std::make_unique<State>(static_cast<std::size_t>(buffer));
  } catch (const std::bad_alloc&) {
    refuse();
  }
}

Logger::~Logger() {
  Close();
  OpenLoggers& open = openLoggers();
  std::lock_guard lk(open.lock);
  std::erase(open.loggers, this);
}

std::unique_ptr<Logger> makeLogger(std::int64_t buffer) {
  std::unique_ptr<Logger> l(new Logger(buffer));
  l->state_->dispatcher = detail::startThread([p = l.get()] { p->dispatch(); });
  OpenLoggers& open = openLoggers();
  std::lock_guard lk(open.lock);
  open.loggers.push_back(l.get());
  return l;
}

Err Logger::SetLogger(std::string_view adapter, std::string_view config) {
  std::lock_guard lk(state_->lock);
  const Registry& registry = adapters();
  const auto it = registry.find(adapter);
  if (it == registry.end()) {
    abortWith(fmt::format("log: unknown adapter \"{}\" (forgotten register?)", adapter));
  }
  std::unique_ptr<LoggerInterface> out = it->second();
  if (!out) return Err(fmt::format("log: adapter \"{}\" made no output", adapter));
  if (Err err = out->Init(config)) return err;
  state_->keep(adapter, std::move(out));
  adapter_ = std::string(adapter);
  return Err();
}

void Logger::keep(std::string_view adapter, std::unique_ptr<LoggerInterface> out) {
  std::lock_guard lk(state_->lock);
  state_->keep(adapter, std::move(out));
  adapter_ = std::string(adapter);
}

void Logger::writerMsg(std::int32_t skip, std::int32_t level, std::string_view msg,
                       const detail::CallChain& chain) {
  if (level > WARN) {
    // skip 0 is writerMsg itself.
    const detail::Frame self = detail::here();
    const detail::Frame* f = skip == 0 ? &self : chain.at(skip);
    if (f != nullptr) {
      state_->submitAnnotated(*f, LoggerInterface::Message{msg, skip, level});
      return;
    }
  }
  state_->submit(LoggerInterface::Message{msg, skip, level});
}

void Logger::compose(std::int32_t skip, std::int32_t level, std::string_view mark,
                     fmt::string_view format, const detail::FieldPlan& plan, fmt::format_args args,
                     const detail::CallChain& chain) {
  fmt::memory_buffer text;
  detail::formatMessage(mark, format, plan, args, text);
  const std::string_view finished(text.data(), text.size());
  // What writerMsg does, but for the annotated levels here: a line's write is a call less deep.
  if (level > WARN) {
    writerMsg(skip, level, finished, chain);
  } else {
    state_->submit(LoggerInterface::Message{finished, skip, level});
  }
}

void Logger::dispatch() {
  std::vector<LoggerInterface::Message> batch;
  while (state_->queue.take(batch)) {
    state_->deliver(batch);
    state_->queue.release();
  }
}

void Logger::Flush() {
  for (auto& [name, out] : state_->outputs) out->Flush();
}

void Logger::Close() {
  State& s = *state_;
  std::lock_guard lk(s.closeLock);
  if (s.closed) return;
  s.closed = true;
  // This thread's group first: its lines were logged before the close.
  if (State::group.depth > 0) State::group.write();
  // At capacity 0 the lines of callers already waiting are written first; then no line is
  // taken any more.
  if (!s.buffered) {
    State::Deliver d{s};
    s.role.close(d);
  }
  s.queue.stop();
  s.dispatcher.join();
  std::vector<LoggerInterface::Message> rest;
  while (s.queue.drain(rest)) {
    s.deliver(rest);
    s.queue.release();
  }
  for (auto& [name, out] : s.outputs) {
    out->Flush();
    out->Destroy();
  }
}

namespace detail {

void listAndConfigure(std::int64_t bufLen, std::string_view mode,
                      const std::function<Err(Logger&)>& configure) {
  // Listed or not, a logger lives as long as the process: an unlisted one keeps its
  // dispatcher and its configured output, like its listed twin, until CloseAll closes both.
  Logger* l = makeLogger(bufLen).release();
  std::vector<Logger*>& list = loggerList();
  bool taken = false;
  for (const Logger* listed : list) taken = taken || listed->adapter() == mode;
  if (!taken) list.push_back(l);
  if (Err err = configure(*l)) {
    Fatal(2, "Fail to set logger ({}): {}", mode, err.text());
  }
}

}  // namespace detail

void NewLogger(std::int64_t bufLen, std::string_view mode, std::string_view config) {
  detail::listAndConfigure(bufLen, mode, [&](Logger& l) { return l.SetLogger(mode, config); });
}

void NewLogger(std::int64_t bufLen, std::string_view mode, std::unique_ptr<LoggerInterface> out) {
  detail::listAndConfigure(bufLen, mode, [&](Logger& l) {
    if (!out) return Err(fmt::format("log: no output given for \"{}\"", mode));
    detail::LoggerAccess::keep(l, mode, std::move(out));
    return Err();
  });
}

// The open loggers' lock is held for the whole of it: a later closer (a second CloseAll, a
// Fatal) waits until the first has closed them, then finds nothing left to do.
void CloseAll() {
  OpenLoggers& open = openLoggers();
  std::lock_guard lk(open.lock);
  for (Logger* l : open.loggers) l->Close();  // a closed logger returns at once
}

namespace detail {

QueueState LoggerAccess::queueState(Logger& l) {
  const WriterRole::State role = l.state_->role.state();
  const BatchQueue::State queue = l.state_->queue.state();
  return {role.parked + queue.parkedProducers, queue.consumerParked, role.held,
          role.closing || queue.stopping,      queue.stopTaken,      queue.queued};
}

const std::vector<Logger*>& loggers() { return loggerList(); }

void closeAllAndExit() {
  CloseAll();
  endProcess(1);
}

}  // namespace detail
}  // namespace wstest::log
