// battery_low: a battery topic whose charge falls under battery_low_fraction, whose voltage
// falls under battery_low_voltage_v (when set), or whose health says dead, overheat, cold or
// failure; from the first such reading to the first reading that is fine again (the last
// reading when none is). A topic whose every reading has a charge of 0 does not measure it (a
// driver filling the voltage only): its charge is not judged. A charge or voltage back within
// 10 s, the health good, is the pack sagging under load. One incident per episode and topic.
// Severity "critical" under battery_critical_fraction or with a bad health, else "high".
#include <cmath>
#include <map>
#include <set>

#include "core/incidents/replay.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

constexpr uint8_t kOverheat = 2, kDead = 3, kFailure = 5, kCold = 6;
// A charge or voltage back within this is the pack sagging under load (a charge estimated from
// the voltage dips as the robot accelerates), not a low battery.
constexpr int64_t kLoadSag = 10'000'000'000;

bool bad_health(uint8_t health) {
  return health == kOverheat || health == kDead || health == kFailure || health == kCold;
}

std::string_view health_text(uint8_t health) {
  switch (health) {
    case kOverheat:
      return "overheat";
    case kDead:
      return "dead";
    case kFailure:
      return "failure";
    case kCold:
      return "cold";
    default:
      return "";
  }
}

// `charge`: the topic measures its charge.
bool low(const BatteryReading& b, const IncidentSettings& s, bool charge) {
  return (charge && b.percentage < s.battery_low_fraction) ||
         (s.battery_low_voltage_v > 0 && b.voltage < s.battery_low_voltage_v) ||
         bad_health(b.power_supply_health);
}

struct Episode {
  uint32_t topic = 0;
  int64_t start_ns = 0, end_ns = 0;
  uint64_t readings = 0;
  float lowest = NAN, lowest_voltage = NAN;
  uint8_t health = 0;
  bool recovered = false;
};

Incident build(const Analysis& a, const Episode& e) {
  const IncidentSettings& s = a.settings();
  Incident incident = a.make("battery_low", e.topic, e.start_ns, e.end_ns);
  const bool critical = e.lowest < s.battery_critical_fraction || bad_health(e.health);
  incident.severity = critical ? "critical" : "high";
  incident.count = e.readings;
  const std::string name = a.topic_text(e.topic);
  std::string what;
  if (!std::isnan(e.lowest)) {
    incident.evidence["lowest_charge"] = static_cast<double>(e.lowest);
    what = std::string("charge fell to ") + number::reading(100.0 * e.lowest, 0) + " % (under " +
           number::reading(100.0 * s.battery_low_fraction, 0) + " %)";
  }
  if (!std::isnan(e.lowest_voltage)) {
    incident.evidence["lowest_voltage_v"] = static_cast<double>(e.lowest_voltage);
  }
  if (bad_health(e.health)) {
    incident.evidence["health"] = std::string(health_text(e.health));
    what += (what.empty() ? "" : ", ") + std::string("health reported ") +
            std::string(health_text(e.health));
  }
  if (what.empty()) {
    what = std::string("voltage fell to ") + number::reading(e.lowest_voltage, 2) + " V (under " +
           number::reading(s.battery_low_voltage_v, 2) + " V)";
  }
  incident.evidence["threshold"] = static_cast<double>(s.battery_low_fraction);
  incident.evidence["recovered"] = e.recovered;
  incident.summary = name + ": battery " + what + (e.recovered ? "" : ", until the recording ends");
  incident.explanation = std::string("The battery state on ") + name + " reported " + what +
                         " for " + seconds_text(minus(e.end_ns, e.start_ns), 1) + " s" +
                         (e.recovered ? ", then recovered (charging or a fresh pack)." : ".") +
                         " Low charge makes drivers limit current and may explain slow or "
                         "stalled motion at the same time.";
  const std::string_view topics[] = {a.words().topic_name(e.topic)};
  add_recording_steps(a, e.start_ns, e.end_ns, topics, incident.actions);
  incident.actions.push_back(
      on_robot(std::string("ros2 topic echo ") + shell_word(name) + " --once"));
  return incident;
}

void find(const Analysis& a, std::vector<Incident>& out) {
  const Observations* observations = a.context().observations;
  if (observations == nullptr) return;
  const IncidentSettings& s = a.settings();
  // A charge of 0 in every reading is a field the driver leaves unset (it fills the voltage
  // only): a pack at 0 % powers no robot through a recording.
  std::set<uint32_t> measured;
  for (const BatteryReading& b : observations->batteries) {
    if (b.percentage != 0 && !std::isnan(b.percentage)) measured.insert(b.topic);
  }
  std::map<uint32_t, Episode> open;
  for (const BatteryReading& b : observations->batteries) {
    const auto found = open.find(b.topic);
    const bool charge = measured.contains(b.topic);
    if (!low(b, s, charge)) {
      if (found != open.end()) {
        Episode& e = found->second;
        e.end_ns = b.time_ns;
        e.recovered = true;
        if (bad_health(e.health) || minus(e.end_ns, e.start_ns) >= kLoadSag) {
          out.push_back(build(a, e));
        }
        open.erase(found);
      }
      continue;
    }
    Episode& e = found != open.end() ? found->second : open[b.topic];
    if (e.readings == 0) {
      e.topic = b.topic;
      e.start_ns = b.time_ns;
    }
    e.end_ns = b.time_ns;
    ++e.readings;
    if (charge && !(e.lowest <= b.percentage)) {
      e.lowest = std::isnan(b.percentage) ? e.lowest : b.percentage;
    }
    if (!(e.lowest_voltage <= b.voltage)) {
      e.lowest_voltage = std::isnan(b.voltage) ? e.lowest_voltage : b.voltage;
    }
    if (bad_health(b.power_supply_health)) e.health = b.power_supply_health;
  }
  for (const auto& [topic, e] : open) out.push_back(build(a, e));
}

}  // namespace

const Rule& battery_low_rule() {
  static const AnalysisRule rule(
      "battery_low", "critical under battery_critical_fraction or with a bad health, else high",
      find);
  return rule;
}

}  // namespace vantorel::core::incidents
