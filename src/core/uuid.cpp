#include "core/uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vantorel::core {
namespace {

// Fills `size` bytes from `read_some`, retrying short reads and interruptions.
template <class ReadSome>
bool fill(uint8_t* out, size_t size, ReadSome read_some) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t got = read_some(out + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<size_t>(got);
  }
  return true;
}

bool fill_from_urandom(uint8_t* out, size_t size) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fill(out, size, [fd](uint8_t* p, size_t n) { return read(fd, p, n); });
  close(fd);
  return ok;
}

}  // namespace

Uuid Uuid::random_v4() {
  std::array<uint8_t, 16> bytes{};
  bool ok =
      fill(bytes.data(), bytes.size(), [](uint8_t* p, size_t n) { return getrandom(p, n, 0); }) ||
      fill_from_urandom(bytes.data(), bytes.size());
  // Without any source of randomness, ids could collide silently; nothing sensible continues.
  if (!ok) std::abort();
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace vantorel::core
