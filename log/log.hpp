#pragma once
// The logging library's core: levels, the output interface and its registry, the asynchronous
// Logger, and the logging functions that write through every listed logger. The error value
// and the message are in err.hpp and message.hpp; the two built-in outputs, their settings and
// the NewLogger of each in console.hpp and file.hpp.
//
// A logging call formats its message in the calling thread and hands the finished text to each
// logger's queue (inside a LineGroup, when the group ends); one writer at a time gives records to
// the outputs (see Logger::writerMsg).
//
// Thread safety: Register and NewLogger belong to start-up, before any thread logs.
// From then on Info, ErrorExt and Error may be called from any thread; Fatal ends the process.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "detail/call_chain.hpp"
#include "detail/planned_format.hpp"
#include "err.hpp"
#include "message.hpp"

// A program may define macros named like the levels (DEBUG, the usual switch of a Makefile's
// debug build; ERROR, from windows.h): the library's headers set them aside while they declare
// the library and give them back at their end, so that they can be included whatever the
// program defines. Where the program then names such a level (log::DEBUG), its macro takes the
// name's place, and the compiler's error says "in expansion of macro 'DEBUG'".
#pragma push_macro("TRACE")
#pragma push_macro("DEBUG")
#pragma push_macro("INFO")
#pragma push_macro("WARN")
#pragma push_macro("ERROR")
#pragma push_macro("CRITICAL")
#pragma push_macro("FATAL")
#undef TRACE
#undef DEBUG
#undef INFO
#undef WARN
#undef ERROR
#undef CRITICAL
#undef FATAL

// What a shared build of the library exports: the declarations marked so, which its users'
// code calls (the templates below among them); everything else stays inside the library, which
// is compiled with hidden visibility.
#define WSTEST_LOG_API __attribute__((visibility("default")))

// `log` cannot be a global namespace: it would clash with the C math function.
namespace wstest::log {

inline constexpr int TRACE = 0;
inline constexpr int DEBUG = 1;
inline constexpr int INFO = 2;
inline constexpr int WARN = 3;
inline constexpr int ERROR = 4;
inline constexpr int CRITICAL = 5;
inline constexpr int FATAL = 6;

// An output. The logger hands it every record through writeBatch, one writer at a time, so
// writeBatch (and the WriteMsg it calls) never runs concurrently; Flush may run beside them.
class WSTEST_LOG_API LoggerInterface {
 public:
  // One message as writeBatch takes it (message.hpp).
  using Message = wstest::log::Message;
  // A message of a batch that could not be written: its place in the batch, and why.
  struct Failure {
    std::size_t index = 0;
    Err err;
  };

  virtual ~LoggerInterface() = default;
  virtual void Destroy() = 0;
  virtual void Flush() = 0;
  virtual Err Init(std::string_view config) = 0;
  virtual Err WriteMsg(std::string_view msg, std::int32_t skip, std::int32_t level) = 0;
  // Writes consecutive messages in order, with the outcome WriteMsg would have for each of them
  // one after the other, and appends the failed ones to `failed` (an output that never fails
  // leaves it alone). The logger's one way to an output: a line at capacity 0 is a batch of
  // one, a buffered logger hands on what queued up while its outputs wrote. The default calls
  // WriteMsg for each message; an output that writes several lines at once more cheaply
  // overrides it.
  virtual void writeBatch(std::span<const Message> batch, std::vector<Failure>& failed);
};

// An adapter's factory: makes a fresh output, owned by the caller.
using loggerType = std::function<std::unique_ptr<LoggerInterface>()>;

// Enters an adapter. Aborts (exit status 2) on an empty factory or a name already taken;
// "console" and "file" are registered before anything else can be.
WSTEST_LOG_API void Register(std::string_view name, loggerType log);

// Text used as it stands, never interpreted as a format: for error texts that may hold
// braces or percent signs.
using Verbatim = detail::Verbatim;

namespace detail {
// The library's own sources' and tests' way to a Logger's steps beneath its methods
// (log/detail/logger_access.hpp).
struct LoggerAccess;
// The logging function Error, entered with the chain of frames above it (below).
template <typename... T>
void errorFrom(const CallChain& above, std::int32_t skip, FormatAt<T...> format, const T&... v);
}  // namespace detail

// One queue, one dispatcher thread, the outputs by adapter name. Configure it (SetLogger)
// before the first record: the dispatcher reads the outputs without a lock.
class WSTEST_LOG_API Logger {
 public:
  // Closes the logger unless Close already ran.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Makes an output with the factory registered under `adapter`, configures it with `config`
  // and keeps it under that name. Aborts (exit status 2) when no such adapter is registered.
  Err SetLogger(std::string_view adapter, std::string_view config);

  template <typename... T>
  void Info(detail::Format<T...> format, const T&... v) {
    compose(0, INFO, "[I] ", format.text(), format.plan(), fmt::make_format_args(v...),
            detail::kNoFrames);
  }

  // Error level, annotated with the frame `skip` levels up: 1 is this method, 2 its caller.
  template <typename... T>
  void Error(std::int32_t skip, detail::FormatAt<T...> format, const T&... v) {
    errorIn(detail::CallChain(format.caller()), skip, format, v...);
  }

  // Flushes every output from the calling thread, beside the dispatcher.
  void Flush();
  // Stops the dispatcher, writes what is still queued, then flushes and destroys each output
  // (the file output's clean-up of old files ends too). When it returns, no thread of this
  // logger runs. Any thread may call it, more than once: a later call waits for the first.
  void Close();

  std::string_view adapter() const { return adapter_; }

 private:
  friend std::unique_ptr<Logger> makeLogger(std::int64_t buffer);
  // The logging functions below enter beneath the method Error, with the frames they recorded.
  template <typename... T>
  friend void ErrorExt(detail::FormatAt<T...> format, const T&... v);
  template <typename... T>
  friend void detail::errorFrom(const detail::CallChain& above, std::int32_t skip,
                                detail::FormatAt<T...> format, const T&... v);
  friend struct detail::LoggerAccess;
  friend class LineGroup;
  struct State;
  explicit Logger(std::int64_t buffer);

  // The steps beneath Info and Error; they take the chain of frames those recorded.
  //
  // The method Error for a caller that already holds the chain above it.
  template <typename... T>
  void errorIn(const detail::CallChain& above, std::int32_t skip, detail::FormatAt<T...> format,
               const T&... v) {
    compose(skip, ERROR, "[E] ", format.text(), format.plan(), fmt::make_format_args(v...),
            above.withInner(detail::Frame{__builtin_FILE(), __builtin_LINE(), "Error"}));
  }
  // Formats `mark` and the message into a buffer on the stack (the heap only for a message
  // beyond its size), by `plan` where there is one, and hands the text to writerMsg: an
  // ordinary line costs no allocation.
  void compose(std::int32_t skip, std::int32_t level, std::string_view mark,
               fmt::string_view format, const detail::FieldPlan& plan, fmt::format_args args,
               const detail::CallChain& chain);
  // Annotates (error level and above) and queues one finished message. A logger passes every
  // level on: its outputs filter by their own "level". With a buffer, copies the text into the
  // queue, waiting for room, and returns; the dispatcher thread writes it. With capacity 0,
  // returns once the message went to every output: the calling thread writes it itself when no
  // other message is being written, else waits for that one. After Close the message is
  // dropped.
  void writerMsg(std::int32_t skip, std::int32_t level, std::string_view msg,
                 const detail::CallChain& chain);

  // The dispatcher loop, run by makeLogger on the logger's own thread. (StartLogger, named for
  // what it does: the file writer's opening of its file goes by that name too.)
  void dispatch();
  // Keeps `out`, configured by its maker, under `adapter`, as SetLogger keeps what it made.
  void keep(std::string_view adapter, std::unique_ptr<LoggerInterface> out);

  std::string adapter_;
  std::unique_ptr<State> state_;
};

// A Logger whose dispatcher already runs, listed nowhere: the caller configures it (SetLogger),
// logs through its methods and closes it. Aborts when the capacity cannot be made. (The
// internal newLogger, named so that it differs from NewLogger in more than a letter's case.)
WSTEST_LOG_API std::unique_ptr<Logger> makeLogger(std::int64_t buffer);

// Makes a logger whose queue holds `bufLen` records (0: each call waits until its record is
// written), lists it unless a listed one has the adapter name `mode`, and configures it with
// the JSON text `config`; calls Fatal when the output refuses it. (The "file" and "console"
// outputs have a NewLogger of their own settings too: file.hpp, console.hpp.)
WSTEST_LOG_API void NewLogger(std::int64_t bufLen, std::string_view mode, std::string_view config);
// The same for an output the caller has made and configured itself, under the adapter name
// `mode`: a program that must say why its output cannot be set up, before any logger could say
// it, calls the output's Init first and hands the output over once it succeeded. A null `out`
// is refused as an output's failure is.
WSTEST_LOG_API void NewLogger(std::int64_t bufLen, std::string_view mode,
                              std::unique_ptr<LoggerInterface> out);

// Lines the calling thread logs while a LineGroup is open go out together when the thread's
// outermost group ends: to each logger without a buffer as one batch (for the file output, one
// write instead of one a line), in their order and with no other thread's line between them.
// Inside a group Info and Error return before their lines are written, and the group's end
// returns once they are, so that a reply sent after the group follows every line of it, as it
// would follow each line logged alone. The lines of a logger closed meanwhile by another thread
// are dropped, as a call after Close is; Close, CloseAll and Fatal in the group's own thread
// write its lines first. A logger with a buffer takes each line when it is logged, as ever. A
// group belongs to the thread that opened it, and ends before the loggers it logged to go.
class WSTEST_LOG_API LineGroup {
 public:
  LineGroup() noexcept;
  // A batch whose write throws (memory ran out) is dropped here, and said on standard output.
  ~LineGroup();
  LineGroup(const LineGroup&) = delete;
  LineGroup& operator=(const LineGroup&) = delete;
};

// Closes every logger of the process, listed or not, as Fatal does before it ends the process:
// what is queued is written, then each output is flushed and destroyed. When it returns, no
// thread of the library runs. For an orderly end of the process; nothing logged afterwards is
// written. Any thread may call it, more than once: a later call waits until the first has
// closed the loggers, then returns.
WSTEST_LOG_API void CloseAll();

namespace detail {
// The listed loggers; written by NewLogger during start-up only.
WSTEST_LOG_API const std::vector<Logger*>& loggers();
// Closes every logger (CloseAll) and ends the process with status 1.
[[noreturn]] WSTEST_LOG_API void closeAllAndExit();

// The logging function Error, entered with the chain of frames above it (Fatal calls it so).
template <typename... T>
void errorFrom(const CallChain& above, std::int32_t skip, FormatAt<T...> format, const T&... v) {
  const CallChain chain = above.withInner(Frame{__builtin_FILE(), __builtin_LINE(), "Error"});
  for (Logger* l : loggers()) l->errorIn(chain, skip, format, v...);
}
}  // namespace detail

// Information level through every listed logger.
template <typename... T>
void Info(detail::Format<T...> format, const T&... v) {
  for (Logger* l : detail::loggers()) l->Info(format, v...);
}

// Error level through every listed logger, annotated with the function that called it.
template <typename... T>
void ErrorExt(detail::FormatAt<T...> format, const T&... v) {
  const detail::CallChain chain = detail::CallChain(format.caller()).withInner(detail::here());
  for (Logger* l : detail::loggers()) l->errorIn(chain, 3, format, v...);
}

// Error level through every listed logger, annotated with the frame `skip` levels up: 2 is this
// function, 3 its caller.
template <typename... T>
void Error(std::int32_t skip, detail::FormatAt<T...> format, const T&... v) {
  detail::errorFrom(detail::CallChain(format.caller()), skip, format, v...);
}

// Logs like Error, closes every listed logger, then ends the process with status 1: its caller
// is frame 4.
template <typename... T>
[[noreturn]] void Fatal(std::int32_t skip, detail::FormatAt<T...> format, const T&... v) {
  // Its frame by the plain name, as Error's: the compiler's name of a template's function holds
  // its template arguments ("Fatal<int>").
  const detail::Frame self{__builtin_FILE(), __builtin_LINE(), "Fatal"};
  detail::errorFrom(detail::CallChain(format.caller()).withInner(self), skip, format, v...);
  detail::closeAllAndExit();
}

}  // namespace wstest::log

#pragma pop_macro("TRACE")
#pragma pop_macro("DEBUG")
#pragma pop_macro("INFO")
#pragma pop_macro("WARN")
#pragma pop_macro("ERROR")
#pragma pop_macro("CRITICAL")
#pragma pop_macro("FATAL")
