// Systematic fault injection: a healthy run records every firmware-service
// call the boot makes; then each call is made to fail, once alone and once
// together with every later call of the same service, and each run is judged
// against what the module must still get right.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

// The error a failing call of Service returns: EFI_NOT_FOUND for lookups,
// EFI_OUT_OF_RESOURCES for services that allocate, EFI_DEVICE_ERROR for the
// rest (docs/reliability.md has the table).
EFI_STATUS SweepFaultStatus(const std::string &service);

struct FaultRun {
  uint64_t sequence = 0;      // the call of the healthy run that fails (1-based)
  std::string service;
  uint64_t service_call = 0;  // which call of that service it is
  bool and_later = false;     // every later call of the service fails too
  EFI_STATUS injected = 0;
  bool publisher = false;     // the call is made by the driver entry, not a library constructor
  bool completed = false;     // the run ended without the platform failing
  EFI_STATUS result = 0;
  std::vector<std::string> problems;   // empty: the run is sound
  std::vector<std::string> tolerated;  // left by the fault itself (a refused free), shown but sound
  bool Sound() const { return problems.empty(); }
};

// One part of a sweep split between jobs: job `index` (from 0) of `count`
// takes the calls whose sequence number, less one, leaves `index` when
// divided by `count`. Every job makes the healthy run.
struct SweepShard {
  uint64_t index = 0;
  uint64_t count = 1;
};

struct FaultSweepResult {
  std::string scenario;
  SweepShard shard;
  RunReport healthy;                  // the run without faults
  std::vector<std::string> healthy_problems;
  std::vector<FaultRun> runs;
  // K: the healthy run's firmware-service calls (the call log's entries
  // of serial-port hooks a scenario takes over are not counted).
  uint64_t Calls() const;
  bool Sound() const;
};

// Runs the sweep over Scenario (its own faults are dropped first). The
// faulted runs run in worker child processes, one after the other on a
// platform built afresh for each, so that a crash or a stop is reported with
// its call and ends only its worker; a worker checks after every few runs,
// and after any unsound one, that the healthy run still reports exactly as
// in this process, and every run it cannot vouch for runs again in a process
// of its own (docs/reliability.md).
// Throws what RunScenario throws for input the platform refuses (from the
// healthy run, which runs in this process). With MakeImage every run runs
// the images it makes (the firmware image) instead of the host build. With
// Jobs above 1 the runs are split into that many stretches, each run by a
// process of its own with its own workers, side by side; the result is the
// same.
FaultSweepResult RunFaultSweep(const ScenarioSpec &scenario, SweepShard shard = {},
                               const ModuleImageFactory &make_image = {}, size_t jobs = 1);

// The checks every run passes, healthy or not: no violation, and no module
// block left outstanding but those the module keeps for the life of the
// image, or that a fault left with it (FaultKept: a free made to fail, what a
// failed install was to publish). Each problem is one readable line. With
// Tolerated given, the leak the platform reports for a status-code buffer
// whose free was made to fail (one of FaultKept) is moved there instead.
std::vector<std::string> CheckRunHygiene(const RunReport &report, const std::vector<uint64_t> &fault_kept,
                                         std::vector<std::string> *tolerated);

}  // namespace quorvel::emu
