// The RFC 3339 parser on arbitrary bytes: a success re-formats (Z and +00:00 forms) and
// re-parses to the same instant; a failure is one of the seven descriptions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/time.h"
#include "fuzz_check.h"

namespace {

using vantorel::core::UtcTimestamp;
using vantorel::fuzz::require;

constexpr std::array<std::string_view, 7> kDescriptions = {
    "input is out of range",
    "no possible date and time matching input",
    "input is not enough for unique date and time",
    "input contains invalid characters",
    "premature end of input",
    "trailing input",
    "bad or unsupported format string",
};

bool is_description(std::string_view text) {
  for (auto description : kDescriptions) {
    if (text == description) return true;
  }
  return false;
}

void require_round_trip(UtcTimestamp instant, const std::string& formatted) {
  const auto again = vantorel::core::parse_rfc3339(formatted);
  require(again.has_value(), "formatted instant parses", formatted);
  require(*again == instant, "formatted instant re-parses to the same instant", formatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vantorel::core::parse_rfc3339(text);
  if (!parsed) {
    require(is_description(vantorel::core::message(parsed.error())),
            "failure is one of the seven descriptions", text);
    return 0;
  }
  require(UtcTimestamp::from_parts(parsed->seconds(), parsed->nanos()).has_value(),
          "parsed instant is valid", text);
  require_round_trip(*parsed, vantorel::core::format_utc_z(*parsed));
  require_round_trip(*parsed, vantorel::core::format_utc_offset(*parsed));
  return 0;
}
