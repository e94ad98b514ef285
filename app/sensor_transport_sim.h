// The simulated body of the sensor transport (sensor_transport_sim.cpp), for
// code linked with it that drives the simulated device itself: tests that
// must act at a given moment of the device's work.
#pragma once

#include "sim/sim_sensor.h"

namespace ZarnFirmwareUpdater {

// The sensor attachSensorTransport() set up; null before it and after a
// detachSensorTransport() that took it down.
zsim::SimSensor* attachedSimulatedSensor();

}  // namespace ZarnFirmwareUpdater
