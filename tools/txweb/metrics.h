#pragma once
// The unit's figures in the Prometheus text exposition format (version 0.0.4),
// rendered from the control API's answers as txweb holds them: `status`,
// `alarms` and `counters` (one JSON line each) and the status answer's age.
// Pure: text in, text out. A figure whose source is missing, not an answer
// (`"ok":false`) or null gives no sample at all, never a made-up 0.
//
// The metric names are an interface (dashboards and alert rules use them): they
// stay as they are; new figures are added, none renamed. docs/web-console.md
// lists them, checked against kMetrics by a test.
#include <cstddef>
#include <string>
#include <string_view>

namespace txweb {

enum class MetricType { Gauge, Counter };

struct MetricInfo {
    const char* name;
    MetricType type;
    const char* labels; // label names, comma separated ("" for none)
    const char* help;
};

inline constexpr MetricInfo kMetrics[] = {
    {"txctrl_link_bars", MetricType::Gauge, "",
     "Signal bars of the radio link as the LCD shows them (0 to 4)."},
    {"txctrl_link_snr_db", MetricType::Gauge, "",
     "Signal to noise ratio of the radio link in dB, while the module's link is up."},
    {"txctrl_link_speed_mbps", MetricType::Gauge, "",
     "Link speed of the radio link in Mbit/s, while the module's link is up."},
    {"txctrl_encoder_bitrate_mbps", MetricType::Gauge, "",
     "Video bit rate the encoder runs with in Mbit/s (under AUTO the rate AUTO chose)."},
    {"txctrl_encoder_bitrate_auto", MetricType::Gauge, "",
     "1 when the video bit rate setting is AUTO, else 0."},
    {"txctrl_input_info", MetricType::Gauge, "format",
     "The SDI input format as the unit names it; always 1."},
    {"txctrl_input_present", MetricType::Gauge, "", "1 when an SDI input format is detected."},
    {"txctrl_peer_connected", MetricType::Gauge, "",
     "1 while the link to the receiving unit is up (heartbeat answered)."},
    {"txctrl_module_connected", MetricType::Gauge, "",
     "1 while the Wi-Fi module reports its radio connection up."},
    {"txctrl_wifi_channel", MetricType::Gauge, "",
     "Wi-Fi channel number in use, while the module's link is up."},
    {"txctrl_alarm_active", MetricType::Gauge, "alarm", "1 while the alarm is active, else 0."},
    {"txctrl_uptime_seconds", MetricType::Gauge, "", "Seconds since the control process started."},
    {"txctrl_start_info", MetricType::Gauge, "cause", "Why the unit last started; always 1."},
    {"txctrl_unit_info", MetricType::Gauge, "model,version",
     "Model and firmware version as the About page shows them; always 1."},
    {"txctrl_settings_factory", MetricType::Gauge, "",
     "1 while the unit runs on factory default settings."},
    {"txctrl_status_age_seconds", MetricType::Gauge, "",
     "Age of the status these figures come from, in seconds."},
    {"txctrl_events_total", MetricType::Counter, "code",
     "Journal events since the unit started, by event code."},
    {"txctrl_watchdog_resets_total", MetricType::Counter, "",
     "1 when this start came from a watchdog reset, else 0 (counts since the start)."},
    {"txctrl_settings_saves_total", MetricType::Counter, "", "Settings saves since the start."},
    {"txctrl_settings_save_failures_total", MetricType::Counter, "",
     "Settings saves that failed since the start."},
    {"txctrl_firmware_updates_total", MetricType::Counter, "",
     "Firmware updates carried out since the start."},
};
inline constexpr std::size_t kMetricCount = sizeof kMetrics / sizeof kMetrics[0];

// The alarms the unit knows, each given a txctrl_alarm_active series (0 or 1)
// whenever the active set is known. A name the daemon reports that is not in
// this list (a newer daemon) still gets its series, with 1.
inline constexpr const char* kAlarmNames[] = {"peer_lost", "module_down", "no_input",
                                              "settings_defaults", "save_failing"};
inline constexpr std::size_t kAlarmCount = sizeof kAlarmNames / sizeof kAlarmNames[0];

// Content-Type of the rendered text.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the figures are made from. An empty view is a source not known (the unit
// did not answer); a negative status_age_s an unknown age.
struct MetricsSources {
    std::string_view status;   // the `status` answer (or a `watch` status line)
    std::string_view alarms;   // the `alarms` answer
    std::string_view counters; // the `counters` answer
    double status_age_s = -1.0;
};

// The exposition text: for each metric of kMetrics with at least one sample its
// `# HELP` and `# TYPE` lines, then the samples. Label values are escaped (\\,
// \", \n); a text that is not a JSON string where a label comes from gives no
// sample. Never fails; malformed sources count as missing.
std::string metrics_render(const MetricsSources& sources);

// A label value escaped for the exposition format, appended to out.
void metrics_escape_label(std::string_view value, std::string& out);

} // namespace txweb
