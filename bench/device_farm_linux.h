// Many simulated devices in one process, for the scale benchmark: one UDP
// socket per device on 127.0.0.2, each with the port the system gave it and a
// value store of its own, answered by the simulator's own request code. A few
// threads serve them all, each waiting on its share of the sockets with epoll
// (Linux only), so that the devices are not what limits the clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct device_farm;

// How the devices are dealt to the serving threads: in contiguous blocks
// (device d to thread d * threads / devices), or round robin (d mod threads).
enum farm_layout { FARM_BLOCKS, FARM_ROUND_ROBIN };

// Null with `error` set when a socket cannot be made or bound.
device_farm *farm_start(size_t devices, unsigned threads, farm_layout layout, std::string *error);
// The same with every device on one port, each at an address of its own:
// device d at first_address + d, passing over host parts 0 and 255, on the
// port the system gives the first one. As a fleet of identical devices is.
device_farm *farm_start_one_port(size_t devices, unsigned threads, uint32_t first_address, std::string *error);
void farm_stop(device_farm *farm);

uint16_t farm_port(const device_farm *farm, size_t device);
uint32_t farm_address(const device_farm *farm, size_t device); // host byte order
// Stores a value on a device, before the farm serves or between runs.
void farm_value_set(device_farm *farm, size_t device, uint32_t id, const uint8_t *bytes, size_t length);
// Requests answered so far, and the CPU time the serving threads have used.
uint64_t farm_replies(const device_farm *farm);
double farm_cpu_seconds(const device_farm *farm);
unsigned farm_threads(const device_farm *farm);
