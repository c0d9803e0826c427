#include "mission/reader/ros2_adapter.h"

#include <sys/stat.h>

#include <optional>

#include "adapters/sqlite/bag_database.h"
#include "mission/reader/bag_reader.h"

namespace vantorel::adapters::ros2 {

namespace {

using sqlite::BagDatabase;

// A bag read as immutable that a writer touched meanwhile is read again, through its log.
constexpr int kAttempts = 3;

bool has_bag_extension(std::string_view path) {
  return path.ends_with(".bag") || path.ends_with(".db3");
}

// The metadata of `path`, following symbolic links. A path with a NUL byte names no file.
Result<struct stat> find_bag_file(std::string_view path) {
  struct stat metadata{};
  if (path.find('\0') != std::string_view::npos ||
      ::stat(std::string(path).c_str(), &metadata) != 0) {
    return std::unexpected(Status::not_found("Bag file not found: " + std::string(path)));
  }
  return metadata;
}

std::string mission_name(std::string_view path, core::UtcTimestamp now) {
  return mission_stem(path) + " (" + std::to_string(now.seconds()) + ")";
}

struct TopicsRead {
  std::vector<RosTopic> topics;
  TopicMessages messages;
};

// Every statement inside one read transaction, so that a bag being recorded is seen in one
// committed state.
Result<TopicsRead> read_topics(const BagDatabase& database, Ros2Adapter::MessageReading reading,
                               const ReadDiagnostics& diagnostics) {
  auto failed = [&database](Status error) {
    return std::unexpected(database.failure(std::move(error)));
  };
  const sqlite::Connection& connection = database.connection();
  if (auto begun = database.begin_read(); !begun) return failed(std::move(begun.error()));
  if (auto ordinary = database.require_ordinary_table("topics"); !ordinary) {
    return failed(std::move(ordinary.error()));
  }
  auto topics = get_topics(connection);
  if (!topics) return failed(std::move(topics.error()));
  diagnostics.topics_found(topics->size());

  // Without topics no messages statement runs, so a missing messages table is no failure.
  if (topics->empty()) return TopicsRead{};
  if (auto ordinary = database.require_ordinary_table("messages"); !ordinary) {
    return failed(std::move(ordinary.error()));
  }
  auto messages = reading == Ros2Adapter::MessageReading::kPerTopic
                      ? read_messages_per_topic(connection, *topics, diagnostics)
                      : read_messages_in_one_pass(connection, *topics, diagnostics);
  if (!messages) return failed(std::move(messages.error()));
  database.end_read();
  return TopicsRead{std::move(*topics), std::move(*messages)};
}

}  // namespace

std::string error_text(const Status& status) {
  switch (status.code()) {
    case Status::Code::kNotFound:
      return "Failed to read file: " + status.message();
    case Status::Code::kNotABag:
      return "Invalid format: " + status.message();
    case Status::Code::kInterrupted:
      return status.message();
    default:
      return "Failed to parse data: " + status.message();
  }
}

std::string mission_stem(std::string_view path) {
  std::string_view component = path.substr(path.rfind('/') + 1);
  if (component.empty() || component == "." || component == "..") return "ros2_mission";
  size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(component);
  return std::string(component.substr(0, dot));
}

Result<core::MissionRecord> Ros2Adapter::read(std::string_view path) const {
  auto metadata = find_bag_file(path);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (!has_bag_extension(path)) {
    return std::unexpected(Status::not_a_bag("Expected .bag or .db3 file"));
  }
  // Opening a FIFO or a device could block or read without end; a directory fails in SQLite.
  if (!S_ISREG(metadata->st_mode) && !S_ISDIR(metadata->st_mode)) {
    return std::unexpected(Status::corrupt("not a regular file: " + std::string(path)));
  }

  core::MissionRecord record;
  record.name = mission_name(path, core::UtcTimestamp::now());
  record.id = core::Uuid::random_v4();
  record.created_at = core::UtcTimestamp::now();

  const ReadDiagnostics diagnostics(sink_);
  std::optional<TopicsRead> read;
  for (int attempt = 1; !read; ++attempt) {
    auto database = BagDatabase::open(path);
    if (!database) return std::unexpected(std::move(database.error()));
    database->set_interruption(interruption_);
    auto topics = read_topics(*database, reading_, diagnostics);
    if (database->changed_since_open()) {
      if (attempt < kAttempts) continue;
      return std::unexpected(
          Status::corrupt("the bag kept changing while it was read; load it again"));
    }
    if (!topics) return std::unexpected(std::move(topics.error()));
    read = std::move(*topics);
  }
  // The connection and its page cache are gone before the events are made.
  auto events =
      merge_topic_events(read->topics, read->messages, PlaceholderBodies(), interruption_);
  if (!events) return std::unexpected(std::move(events.error()));
  record.events = std::move(*events);
  // The merge leaves the events in order; the stable sort only confirms it.
  record.sort_by_timestamp();
  diagnostics.events_parsed(record.events.size());
  return record;
}

}  // namespace vantorel::adapters::ros2
