#include "adapters/status.h"

#include <cerrno>

namespace vantorel::adapters {

Status Status::from_errno(int error, std::string message) {
  if (error == ENOENT || error == ENOTDIR) return not_found(std::move(message));
  if (error == EACCES || error == EPERM) return permission(std::move(message));
  return corrupt(std::move(message));
}

std::string_view kind_text(Status::Code code) {
  switch (code) {
    case Status::Code::kNotFound:
      return "not_found";
    case Status::Code::kNotABag:
      return "not_a_bag";
    case Status::Code::kRos1Bag:
      return "ros1_bag";
    case Status::Code::kEmpty:
      return "empty";
    case Status::Code::kTruncated:
      return "truncated";
    case Status::Code::kCorrupt:
      return "corrupt";
    case Status::Code::kNeedsCodec:
      return "needs_codec";
    case Status::Code::kUnsupported:
      return "unsupported";
    case Status::Code::kPermission:
      return "permission";
    case Status::Code::kInterrupted:
      return "interrupted";
  }
  return "corrupt";
}

}  // namespace vantorel::adapters
