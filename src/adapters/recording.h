// A recording: one bag (one or several files, any storage format) read into the events the
// analyses run on, with what each topic became and what the bag says besides its sensors.
//
// This is the one place that turns stored messages into events. Decoded, a topic is
// classified by its stored message type first and by its name only when the type is unknown;
// the robot of an event is the topic's namespace (/robot_2/scan -> robot_2), or the bag's
// default robot. Not decoded, every storage gives the events of the specified reader:
// classification by name, placeholder content, robot_1.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/messages/topic_schema.h"
#include "adapters/mission_adapter.h"
#include "adapters/ros2/message_decoders.h"
#include "adapters/storage.h"
#include "core/event.h"
#include "core/observations.h"

namespace vantorel::adapters {

struct BagFile {
  std::string path;
  std::string message_compression;  // "" or "zstd" (metadata.yaml, compression_mode MESSAGE)
};

// What a load reads: some topics, a window of receive times.
struct RecordingSlice {
  std::optional<std::vector<std::string>> topics;  // by name; none: every topic
  std::optional<int64_t> start_ns;                 // from here on
  std::optional<int64_t> end_ns;                   // up to and excluding this
};

struct RecordingOptions {
  bool decode = true;
  std::string name;           // the mission's name
  std::string default_robot;  // the robot of topics outside any namespace
  ros2::DecodeOptions decode_options;
  const Interruption* interruption = nullptr;  // may be null
  const DiagnosticSink* sink = nullptr;        // may be null; warnings go here
  // The cores a load may keep busy (0: all of the machine's): fewer where loads run side by
  // side, as a fleet's do.
  unsigned cores = 0;
  // The bytes that decompression may hold at once (0: a quarter of the machine's memory).
  uint64_t max_memory = 0;
  std::optional<RecordingSlice> slice;  // none: the whole bag
};

struct TopicRecord {
  std::string name;
  std::string type;
  std::string serialization_format;
  std::string offered_qos_profiles;  // as the first file of the topic states them (YAML)
  std::string robot;
  // What the messages became: an event type text ("lidar_scan", ...), "gnss", "log",
  // "diagnostics", or "skipped".
  std::string became;
  bool decoded = false;  // false: timing only (unknown type matched by name, or decode off)
  uint64_t count = 0;
  uint64_t bytes = 0;
  uint64_t undecodable = 0;
  std::string first_decode_error;  // empty when every message decoded
  std::optional<int64_t> first_ns, last_ns;
  std::vector<int64_t> times_ns;  // ascending; every message of the topic
  // What any message of the topic is decoded with, beside the analysed types' decoders.
  messages::TopicSchema definition;
  // The header stamp of each message of times_ns (INT64_MIN where it had none), for decoded
  // types that open with a header; empty otherwise.
  std::vector<int64_t> stamps_ns;
};

struct Recording {
  core::MissionRecord mission;           // events in ascending time, stable
  std::vector<uint32_t> event_topics;    // the topic of each event
  std::vector<TopicRecord> topics;       // first-seen order over the files
  core::Observations observations;       // ascending time each
  std::vector<std::string> storage_ids;  // per file: "sqlite3", "mcap"
  uint64_t unread_tail_bytes = 0;
  std::string chunk_compression;  // of the MCAP files' chunks, "" otherwise
  std::vector<std::string> warnings;
  std::vector<BagFile> files;           // what was read, for reading messages again
  std::optional<RecordingSlice> slice;  // what of the files was read; none: all of them
};

Result<Recording> load_recording(std::span<const BagFile> files, const RecordingOptions& options);

}  // namespace vantorel::adapters
