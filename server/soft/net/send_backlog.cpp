#include "server/soft/net/send_backlog.hpp"

#include <functional>
#include <optional>

#include "server/soft/platform/sockets.hpp"

namespace wstest::server::net {
namespace {

std::size_t totalSize(std::span<const asio::const_buffer> pieces) {
  std::size_t n = 0;
  for (const asio::const_buffer& p : pieces) n += p.size();
  return n;
}

// `pieces` without their first `n` bytes.
std::vector<asio::const_buffer> after(std::span<const asio::const_buffer> pieces, std::size_t n) {
  while (!pieces.empty() && n >= pieces.front().size()) {
    n -= pieces.front().size();
    pieces = pieces.subspan(1);
  }
  std::vector<asio::const_buffer> rest(pieces.begin(), pieces.end());
  if (!rest.empty()) rest.front() += n;
  return rest;
}

}  // namespace

error_code SendBacklog::sendNow(Socket& socket, std::span<const asio::const_buffer> pieces,
                                std::string&& owner) {
  if (owed_ && totalSize(pieces) > 0) {
    // Bytes sent while earlier ones are still leaving, which the connections never do: the
    // earlier ones go first all the same.
    std::vector<asio::const_buffer> all(owed_->pieces);
    all.insert(all.end(), pieces.begin(), pieces.end());
    keepUnsent(all, std::move(owner));
    return sendNow(socket, std::string_view());
  }
  const std::span<const asio::const_buffer> out = owed_ ? owed_->pieces : pieces;
  const std::size_t total = totalSize(out);
  if (total == 0) return {};
  const result<std::size_t> n = platform::sendNow(socket, out);
  if (!n && n.error() != asio::error::would_block) {
    owed_.reset();
    return n.error();
  }
  const std::size_t sent = n ? *n : 0;
  if (sent == total) {
    owed_.reset();
    return {};
  }
  if (owed_) {
    owed_->pieces = after(out, sent);  // still in the backlog's own bytes
  } else {
    keepUnsent(after(out, sent), std::move(owner));
  }
  return {};
}

void SendBacklog::keepUnsent(std::span<const asio::const_buffer> unsent, std::string&& owner) {
  auto kept = std::make_unique<Owed>();
  // The pieces in the owner are found by their place in it, and follow its bytes when it
  // moves: a short string holds them in itself.
  const char* const begin = owner.data();
  const std::size_t size = owner.size();
  kept->owner = std::move(owner);
  const auto placeInOwner = [&](const asio::const_buffer& p) -> std::optional<std::size_t> {
    const auto* const at = static_cast<const char*>(p.data());
    const std::less_equal<const char*> notAfter;
    if (!notAfter(begin, at) || !notAfter(at + p.size(), begin + size)) return std::nullopt;
    return static_cast<std::size_t>(at - begin);
  };
  std::size_t copied = 0;
  for (const asio::const_buffer& p : unsent) copied += placeInOwner(p) ? 0 : p.size();
  kept->copies.reserve(copied);  // the pieces point into it: it must not move as it fills
  for (const asio::const_buffer& p : unsent) {
    if (const std::optional<std::size_t> place = placeInOwner(p)) {
      kept->pieces.push_back(asio::buffer(kept->owner.data() + *place, p.size()));
    } else {
      kept->pieces.push_back(asio::buffer(kept->copies.data() + kept->copies.size(), p.size()));
      kept->copies.append(static_cast<const char*>(p.data()), p.size());
    }
  }
  owed_ = std::move(kept);  // only now: `unsent` may point into what was owed before
}

}  // namespace wstest::server::net
