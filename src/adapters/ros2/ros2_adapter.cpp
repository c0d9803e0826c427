#include "adapters/ros2/ros2_adapter.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "adapters/ros2/bag_reader.h"

namespace vantorel::adapters::ros2 {

namespace {

constexpr int kBusyTimeoutMs = 5000;

bool has_bag_extension(std::string_view path) {
  return path.ends_with(".bag") || path.ends_with(".db3");
}

// The metadata of `path`, following symbolic links. A path with a NUL byte names no file.
std::expected<struct stat, AdapterError> find_bag_file(std::string_view path) {
  struct stat metadata{};
  if (path.find('\0') != std::string_view::npos ||
      ::stat(std::string(path).c_str(), &metadata) != 0) {
    return std::unexpected(AdapterError::file_read("Bag file not found: " + std::string(path)));
  }
  return metadata;
}

// SQLite keeps the log next to the file that a link points to.
bool write_ahead_log_exists(const std::string& absolute_path) {
  std::error_code error;
  auto target = std::filesystem::canonical(absolute_path, error);
  return std::filesystem::exists(absolute_path + "-wal", error) ||
         (!target.empty() && std::filesystem::exists(target.string() + "-wal", error));
}

std::string mission_name(std::string_view path, core::UtcTimestamp now) {
  return mission_stem(path) + " (" + std::to_string(now.seconds()) + ")";
}

std::expected<std::vector<core::MissionEvent>, AdapterError> read_events(
    const sqlite::Connection& connection, Ros2Adapter::MessageReading reading,
    const ReadDiagnostics& diagnostics) {
  auto parse_error = [](sqlite::Error error) {
    return std::unexpected(AdapterError::parse(std::move(error.message)));
  };
  auto topics = get_topics(connection);
  if (!topics) return parse_error(std::move(topics.error()));
  diagnostics.topics_found(topics->size());

  // Without topics no messages statement runs, so a missing messages table is no failure.
  if (topics->empty()) return std::vector<core::MissionEvent>{};

  std::optional<TopicMessages> messages;
  if (reading == Ros2Adapter::MessageReading::kSingleScanWhereEquivalent) {
    messages = read_messages_single_scan(connection, *topics);
    if (messages) {
      for (size_t position = 0; position < topics->size(); ++position) {
        diagnostics.topic_read((*topics)[position].name, messages->message_counts[position]);
      }
    }
  }
  if (!messages) {
    auto per_topic = read_messages_per_topic(connection, *topics, diagnostics);
    if (!per_topic) return parse_error(std::move(per_topic.error()));
    messages = std::move(*per_topic);
  }
  return merge_topic_events(*topics, *messages, PlaceholderBodies());
}

}  // namespace

std::string mission_stem(std::string_view path) {
  std::string_view component = path.substr(path.rfind('/') + 1);
  if (component.empty() || component == "." || component == "..") return "ros2_mission";
  size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(component);
  return std::string(component.substr(0, dot));
}

sqlite::Result<sqlite::Connection> open_existing_database(std::string_view path) {
  std::string absolute(path);
  if (!path.starts_with('/')) {
    std::error_code error;
    std::filesystem::path directory = std::filesystem::current_path(error);
    if (error) {
      return std::unexpected(
          sqlite::Error{"cannot resolve the current directory: " + error.message()});
    }
    absolute = directory.string() + "/" + absolute;
  }
  // A WAL database is read through its log. A log that was there before is left exactly as it
  // was found, never copied into the file on close; a log that only this read created is
  // empty and removed again by the usual close.
  const bool log_existed = write_ahead_log_exists(absolute);
  // No SQLITE_OPEN_CREATE: a file that vanished since it was found is an error, not a new
  // empty database. The URI names the path itself, whatever characters it holds.
  auto connection = sqlite::Connection::open(
      sqlite::file_uri(absolute), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!connection) return connection;
  // A recorder writing the bag holds its locks for moments only: wait for them rather than
  // fail the read with "database is locked".
  sqlite3_busy_timeout(connection->handle(), kBusyTimeoutMs);
  if (log_existed) connection->disable_checkpoint_on_close();
  return connection;
}

std::expected<core::MissionRecord, AdapterError> Ros2Adapter::read(std::string_view path) const {
  auto metadata = find_bag_file(path);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (!has_bag_extension(path)) {
    return std::unexpected(AdapterError::invalid_format("Expected .bag or .db3 file"));
  }
  // Opening a FIFO or a device could block or read without end; a directory fails in SQLite.
  if (!S_ISREG(metadata->st_mode) && !S_ISDIR(metadata->st_mode)) {
    return std::unexpected(AdapterError::parse("not a regular file: " + std::string(path)));
  }
  auto connection = open_existing_database(path);
  if (!connection)
    return std::unexpected(AdapterError::parse(std::move(connection.error().message)));

  core::MissionRecord record;
  record.name = mission_name(path, core::UtcTimestamp::now());
  record.id = core::Uuid::random_v4();
  record.created_at = core::UtcTimestamp::now();

  const ReadDiagnostics diagnostics(sink_);
  auto events = read_events(*connection, reading_, diagnostics);
  if (!events) return std::unexpected(std::move(events.error()));
  record.events = std::move(*events);
  // The merge leaves the events in order; the stable sort only confirms it.
  record.sort_by_timestamp();
  diagnostics.events_parsed(record.events.size());
  return record;
}

}  // namespace vantorel::adapters::ros2
