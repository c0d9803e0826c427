// What went wrong reading a bag: a code a caller can branch on and one line saying why. Every
// storage, codec and reader of the adapters returns it; the binding gives the code to Python
// as BagError.kind.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantorel::adapters {

class Status {
 public:
  enum class Code {
    kNotFound,     // nothing at the path
    kNotABag,      // a file that holds no bag of a format we know
    kRos1Bag,      // a ROS 1 bag
    kEmpty,        // a bag file of no bytes
    kTruncated,    // a file cut short before anything could be read
    kCorrupt,      // contents that contradict themselves, or a file that cannot be read
    kNeedsCodec,   // compressed with a codec whose library this machine lacks
    kUnsupported,  // a valid form that is not read
    kPermission,   // the file system refuses to let us read it
    kInterrupted,  // the caller's Interruption asked to stop; the caller knows why
  };

  static Status not_found(std::string message) { return {Code::kNotFound, std::move(message)}; }
  static Status not_a_bag(std::string message) { return {Code::kNotABag, std::move(message)}; }
  static Status ros1_bag(std::string message) { return {Code::kRos1Bag, std::move(message)}; }
  static Status empty(std::string message) { return {Code::kEmpty, std::move(message)}; }
  static Status truncated(std::string message) { return {Code::kTruncated, std::move(message)}; }
  static Status corrupt(std::string message) { return {Code::kCorrupt, std::move(message)}; }
  static Status needs_codec(std::string message) { return {Code::kNeedsCodec, std::move(message)}; }
  static Status unsupported(std::string message) {
    return {Code::kUnsupported, std::move(message)};
  }
  static Status permission(std::string message) { return {Code::kPermission, std::move(message)}; }
  static Status interrupted() { return {Code::kInterrupted, "interrupted"}; }
  // A failed system call's errno: not found, permission, else a file that cannot be read.
  static Status from_errno(int error, std::string message);

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The same code, its message following `context` ("the chunk at byte 9 of a.mcap: ").
  Status within(std::string_view context) const& {
    return {code_, std::string(context) + message_};
  }
  // The same code with another message (the same one said of another file).
  Status with_message(std::string message) const { return {code_, std::move(message)}; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_;
  std::string message_;
};

// The code as Python's BagError.kind spells it ("not_found", ...).
std::string_view kind_text(Status::Code code);

template <class T>
using Result = std::expected<T, Status>;

}  // namespace vantorel::adapters
