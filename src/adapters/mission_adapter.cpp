#include "adapters/mission_adapter.h"

namespace vantorel::adapters {

std::string AdapterError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::kFileRead:
      prefix = "Failed to read file: ";
      break;
    case Kind::kParse:
      prefix = "Failed to parse data: ";
      break;
    case Kind::kInvalidFormat:
      prefix = "Invalid format: ";
      break;
    case Kind::kTimestamp:
      prefix = "Timestamp error: ";
      break;
    case Kind::kIo:
      prefix = "IO error: ";
      break;
    case Kind::kInterrupted:
      break;
  }
  return std::string(prefix) + detail_;
}

}  // namespace vantorel::adapters
