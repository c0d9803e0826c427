// Reads one text per line and answers with the parsed instant or the failure message, one line
// each, flushed so that a test can drive it interactively.
#include <iostream>
#include <string>

#include "core/time.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto parsed = vantorel::core::parse_rfc3339(line);
    if (parsed) {
      std::cout << "ok " << parsed->seconds() << ' ' << parsed->nanos() << '\n';
    } else {
      std::cout << "err " << vantorel::core::message(parsed.error()) << '\n';
    }
    std::cout.flush();
  }
  return 0;
}
