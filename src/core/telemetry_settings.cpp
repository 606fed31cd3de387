/*
 * Compiles the build's endpoint macro into the settings; an undefined macro stops compilation,
 * while an empty string is accepted.
 */
#include "core/telemetry_settings.h"

#ifndef ZELVOR_TELEMETRY_ENDPOINT
#error "ZELVOR_TELEMETRY_ENDPOINT must be defined by the build (empty for no telemetry)"
#endif

namespace zelvor::internal {

TelemetrySettings TelemetrySettings::ForThisBuild() {
  TelemetrySettings settings;
  settings.endpoint = ZELVOR_TELEMETRY_ENDPOINT;
  return settings;
}

}  // namespace zelvor::internal
