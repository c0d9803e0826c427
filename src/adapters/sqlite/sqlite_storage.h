// ROS 2 SQLite bags as a MessageStorage, opened read-only as untrusted files (the same safe
// open as the specified reader). A topic id listed in several rows is one topic (its first
// row). Payloads nobody asked for are never fetched; payloads compressed one by one are
// inflated by the recording, the same for every storage.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/storage.h"

namespace vantorel::adapters::sqlite {

Result<std::unique_ptr<MessageStorage>> open_sqlite_storage(const std::string& path);

extern const StorageFormat kSqliteFormat;

}  // namespace vantorel::adapters::sqlite
