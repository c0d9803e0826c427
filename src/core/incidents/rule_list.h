// Every incident rule, one line each, in the order their kinds are listed.
// VANTOREL_INCIDENT_RULE(name): the rule defined by `const Rule& name_rule()`.
VANTOREL_INCIDENT_RULE(topic_gap)
VANTOREL_INCIDENT_RULE(topic_stopped)
VANTOREL_INCIDENT_RULE(rate_drop)
VANTOREL_INCIDENT_RULE(communication_loss)
VANTOREL_INCIDENT_RULE(near_collision)
VANTOREL_INCIDENT_RULE(localization_loss)
VANTOREL_INCIDENT_RULE(oscillation)
VANTOREL_INCIDENT_RULE(costmap_anomaly)
VANTOREL_INCIDENT_RULE(navigation_deadlock)
VANTOREL_INCIDENT_RULE(motion_stall)
VANTOREL_INCIDENT_RULE(battery_low)
VANTOREL_INCIDENT_RULE(diagnostic_error)
