#include "server/soft/http/exchange.hpp"

#include "server/soft/http/error_category.hpp"

namespace wstest::server {

namespace {

std::string describe(int value) {
  switch (static_cast<TakeOverError>(value)) {
    case TakeOverError::already_taken: return "http: connection has been hijacked";
    case TakeOverError::replied: return "http: reply already sent";
  }
  return "http: take-over refused";
}

}  // namespace

const boost::system::error_category& takeOverCategory() {
  static const NamedCategory instance("http take-over", describe);
  return instance;
}

}  // namespace wstest::server
