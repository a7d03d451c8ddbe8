#!/usr/bin/env python3
"""Tools/check-layers.py catches what it is there to catch: on small trees
made for the purpose, a clean one passes, and each kind of include that
breaks the layers fails with a line that names the file and the include.

Usage: check-layers-regressions.py CHECK_LAYERS_SCRIPT
"""
import os
import subprocess
import sys
import tempfile

CLEAN = {
    "Devices/Uart16550.cpp": '#include "Devices/Uart16550.h"\n#include "QuorvelEmu/Scenario.h"\n',
    "Devices/Uart16550.h": '#include "QuorvelEmu/Report.h"\n',
    "Scenario/PciFunctionBuilder.cpp": '#include "Devices/Uart16550.h"\n#include "QuorvelEmu/ScenarioBuilders.h"\n',
    "Core/PlatformImpl.h": '#include "Scenario/ScenarioFileReader.h"\n',
}

# (why, the file added to the clean tree, its text, what the report says)
BROKEN = [
    ("a device model reads the scenario builders", "Devices/PciFunctionBuilder.cpp",
     '#include "QuorvelEmu/ScenarioBuilders.h"\n',
     "Devices/PciFunctionBuilder.cpp:1: a device model includes QuorvelEmu/ScenarioBuilders.h (the builders"),
    ("a device model reads the platform's interface", "Devices/Chipset.cpp", '#include "QuorvelEmu/HostPlatform.h"\n',
     "Devices/Chipset.cpp:1: a device model includes QuorvelEmu/HostPlatform.h"),
    ("a device model reaches up", "Devices/Setup.cpp", '\n#include "Core/PlatformImpl.h"\n',
     "Devices/Setup.cpp:2: Devices includes Core/PlatformImpl.h, which is not below it"),
    ("across one layer", "Scenario/Pools.cpp", '#include "Memory/Pools.h"\n',
     "Scenario/Pools.cpp:1: Scenario includes Memory/Pools.h, which is not below it"),
    ("a relative include", "Core/Steps.cpp", '#include "../Devices/Uart16550.h"\n',
     "Core/Steps.cpp:1: relative include ../Devices/Uart16550.h"),
    ("an include without its subsystem", "Core/Steps.cpp", '#include "PlatformImpl.h"\n',
     "Core/Steps.cpp:1: include PlatformImpl.h without its subsystem"),
]


def check(script, files):
    with tempfile.TemporaryDirectory() as top:
        for name, text in files.items():
            path = os.path.join(top, "Emulator", "Source", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        run = subprocess.run([sys.executable, script, top], capture_output=True, text=True)
        return run.returncode, run.stdout.replace(os.path.join("Emulator", "Source", ""), "")


def main() -> int:
    script = sys.argv[1]
    failed = 0
    code, out = check(script, CLEAN)
    if code != 0:
        print(f"FAIL the clean tree: exit {code}\n{out}")
        failed = 1
    for why, name, text, expected in BROKEN:
        code, out = check(script, {**CLEAN, name: text})
        if code != 1 or expected not in out:
            print(f"FAIL {why}: exit {code}, expected a line with '{expected}'\n{out}")
            failed = 1
        else:
            print(f"ok   {why}")
    return failed


if __name__ == "__main__":
    sys.exit(main())
