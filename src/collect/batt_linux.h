// Reader of the battery from /sys/class/power_supply (Documentation/ABI/testing/sysfs-class-power): charge
// level, status, mains/USB power, power draw, time left and health. Batteries that report charge (µAh,
// µA) instead of energy (µWh, µW) are converted with the present voltage. Thread-safe (no shared state).
#pragma once

#include <optional>
#include <string>

#include "collect/kernel_roots.h"
#include "collect/metrics.h"

namespace tarvik::collect {

// Energy now and when full (µWh) and power (µW, with the kernel's sign) of the supply directory `dir`;
// from energy_now/energy_full/power_now, or else charge_now/charge_full/|current_now| times voltage_now.
// Values that cannot be read are 0; all are 0 without energy_now and without a voltage of at least 1 µV.
struct batteryEnergyReading {
  double now = 0;
  double full = 0;
  double power = 0;
};
batteryEnergyReading BatteryEnergy(const std::string& dir);

// The first supply of type "Battery" (ascending path order) with a readable capacity, or empty when there
// is none. onAC is true when any "Mains" or "USB" supply is online.
std::optional<BattInfo> ReadBattery(const KernelRoots& roots);

}  // namespace tarvik::collect
