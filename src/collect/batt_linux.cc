#include "collect/batt_linux.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/file_io.h"
#include "collect/read.h"

namespace tarvik::collect {

namespace {

double intOrZero(const std::string& path) { return static_cast<double>(ReadInt(path).value_or(0)); }

// Cuts toward zero; empty for NaN, infinities and values outside the 64-bit range, which have no defined
// integer conversion.
std::optional<int64_t> truncate(double v) {
  if (!std::isfinite(v) || v >= 0x1p63 || v <= -0x1p63) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<int64_t> healthPct(const std::string& dir, double full) {
  auto energyDesign = ReadInt(dir + "/energy_full_design");
  if (energyDesign && *energyDesign > 0 && full > 0) {
    return truncate(full / static_cast<double>(*energyDesign) * 100);
  }
  auto chargeDesign = ReadInt(dir + "/charge_full_design");
  auto chargeFull = ReadInt(dir + "/charge_full");
  if (chargeDesign && *chargeDesign >= 1 && chargeFull) {
    return truncate(static_cast<double>(*chargeFull) / static_cast<double>(*chargeDesign) * 100);
  }
  return std::nullopt;
}

}  // namespace

batteryEnergyReading BatteryEnergy(const std::string& dir) {
  if (auto now = ReadInt(dir + "/energy_now")) {
    return {static_cast<double>(*now), intOrZero(dir + "/energy_full"), intOrZero(dir + "/power_now")};
  }
  auto microVolts = ReadInt(dir + "/voltage_now");
  if (!microVolts || *microVolts < 1) return {};
  double volts = static_cast<double>(*microVolts) / 1e6;
  // µAh × V = µWh and µA × V = µW. The current's sign follows the direction of flow, which drivers do not
  // agree on, so the power is its magnitude.
  return {intOrZero(dir + "/charge_now") * volts, intOrZero(dir + "/charge_full") * volts,
          std::abs(intOrZero(dir + "/current_now")) * volts};
}

std::optional<BattInfo> ReadBattery(const KernelRoots& roots) {
  std::vector<std::string> supplies = Glob(roots.sys + "/class/power_supply/*");
  bool onAC = false;
  for (const std::string& dir : supplies) {
    auto type = ReadTrimmed(dir + "/type");
    if (type && (*type == "Mains" || *type == "USB") && ReadInt(dir + "/online") == 1) {
      onAC = true;
      break;
    }
  }
  for (const std::string& dir : supplies) {
    if (ReadTrimmed(dir + "/type") != "Battery") continue;
    auto capacity = ReadInt(dir + "/capacity");
    if (!capacity) continue;
    BattInfo b;
    b.percent = *capacity;
    b.onAC = onAC;
    b.status = ReadTrimmed(dir + "/status").value_or("");
    auto [now, full, power] = BatteryEnergy(dir);
    if (power > 0) b.powerW = power / 1e6;
    if (power > 0 && full > 0) {
      double remaining = 0;  // µWh to go: up to full while charging, down to empty while discharging
      if (b.status == "Charging") {
        remaining = full - now;
      } else if (b.status == "Discharging") {
        remaining = now;
      }
      if (remaining > 0) b.secsLeft = truncate(remaining / power * 3600);
    }
    b.healthPct = healthPct(dir, full);
    return b;
  }
  return std::nullopt;
}

}  // namespace tarvik::collect
