// The output interface's default batch: each message through WriteMsg, one after the other.
// Apart from the core (log.cpp), which then knows no body of writeBatch to guess at: where it
// knows one, the compiler tries it first on every line, and the file output overrides it.

#include "log/log.hpp"

namespace wstest::log {

void LoggerInterface::writeBatch(std::span<const Message> batch, std::vector<Failure>& failed) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (Err err = WriteMsg(batch[i].msg, batch[i].skip, batch[i].level)) {
      failed.push_back(Failure{i, std::move(err)});
    }
  }
}

}  // namespace wstest::log
