// Reads lines "f32 <hex bits>" or "f64 <hex bits>" and prints, tab-separated, the plain, debug,
// json, fixed-2 and fixed-3 texts of each value, one line per input line.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/number_format.h"

namespace {

namespace number = vantorel::core::number;

template <class Float>
void append_forms(std::string& out, Float value) {
  number::append_plain(out, value);
  out += '\t';
  number::append_debug(out, value);
  out += '\t';
  number::append_json(out, value);
  out += '\t';
  number::append_fixed(out, value, 2);
  out += '\t';
  number::append_fixed(out, value, 3);
  out += '\n';
}

bool parse_bits(std::string_view text, uint64_t& bits) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits, 16);
  return error == std::errc{} && end == text.data() + text.size();
}

bool append_line(std::string& out, std::string_view line) {
  uint64_t bits = 0;
  if (line.size() < 5 || line[3] != ' ' || !parse_bits(line.substr(4), bits)) return false;
  const std::string_view width = line.substr(0, 3);
  if (width == "f64") {
    append_forms(out, std::bit_cast<double>(bits));
  } else if (width == "f32" && bits <= UINT32_MAX) {
    append_forms(out, std::bit_cast<float>(static_cast<uint32_t>(bits)));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    std::string_view line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!append_line(out, line)) {
      std::fprintf(stderr, "number_probe: cannot read line \"%.*s\"\n",
                   static_cast<int>(line.size()), line.data());
      return 2;
    }
    if (out.size() >= (1u << 16)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
