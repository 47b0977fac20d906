#include "orvane/base/error.hpp"

namespace orvane::base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const std::string>(std::move(message)));
}

}  // namespace orvane::base
