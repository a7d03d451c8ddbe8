#!/usr/bin/env python3
"""Checks the host platform's include structure.

Each folder of Emulator/Source is a layer. A file may include headers of its
own folder and of layers below its own; an include that runs up (or across to
another folder of the same layer) is reported with its file and line. The
device models include nothing of the platform and nothing of the module but
the register layouts of public standards (IndustryStandard/) and the host
end of the hardware seam: only their own folder, the public schema and report
records (not the scenario builders). No folder holds more than 25 files
directly.

Usage: Tools/check-layers.py [SOURCE_ROOT]   (default: the checkout's root)
"""
import os
import re
import sys

# Lower layers know nothing of higher ones.
LAYERS = {
    "Devices": 0,
    "Memory": 1,
    "Scenario": 1,
    "Core": 2,
    "Faults": 3,
    "Report": 3,
    "Services": 4,
    "Module": 4,
    "Image": 4,
}
# Public headers a device model may read: plain records, no platform.
DEVICE_PUBLIC = {"QuorvelEmu/Scenario.h", "QuorvelEmu/Report.h"}
# Public headers a device model may not read, and why (any other outside
# DEVICE_PUBLIC is refused too).
DEVICE_REFUSED = {
    "QuorvelEmu/ScenarioBuilders.h": "the builders of scenarios in code belong in Scenario/; "
    "a model reads only the schema, QuorvelEmu/Scenario.h",
}
# What a device model may read of the module's side: the register layouts of
# the standards it models, and the narrow call interface of the hardware seam.
DEVICE_MODULE_HEADERS = ("IndustryStandard/", "Host/HostHardwarePort.h")
MAX_FILES = 25
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main() -> int:
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    source = os.path.join(top, "Emulator", "Source")
    if not os.path.isdir(source):
        print(f"check-layers: {source} is not a host-platform source folder", file=sys.stderr)
        return 2
    problems = []
    checked = 0
    for entry in sorted(os.listdir(source)):
        folder = os.path.join(source, entry)
        if not os.path.isdir(folder):
            problems.append(f"{folder}: file outside a subsystem folder")
            continue
        if entry not in LAYERS:
            problems.append(f"{folder}: folder without a layer (add it to LAYERS in this script)")
            continue
        names = os.listdir(folder)
        if len(names) > MAX_FILES:
            problems.append(f"{folder}: {len(names)} files, more than {MAX_FILES}")
        for name in sorted(names):
            path = os.path.join(folder, name)
            if not name.endswith((".cpp", ".h")):
                continue
            checked += 1
            with open(path, encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    head = target.split("/", 1)[0]
                    where = f"{os.path.relpath(path, top)}:{number}"
                    if target.startswith("../"):
                        problems.append(f"{where}: relative include {target}")
                    elif head in LAYERS:
                        if head != entry and LAYERS[head] >= LAYERS[entry]:
                            problems.append(f"{where}: {entry} includes {target}, which is not below it")
                    elif entry == "Devices" and head == "QuorvelEmu" and target not in DEVICE_PUBLIC:
                        why = DEVICE_REFUSED.get(target)
                        problems.append(f"{where}: a device model includes {target}" + (f" ({why})" if why else ""))
                    elif entry == "Devices" and head != "QuorvelEmu" and not target.startswith(DEVICE_MODULE_HEADERS):
                        problems.append(f"{where}: a device model includes {target}")
                    elif "/" not in target and os.path.exists(os.path.join(folder, target)):
                        problems.append(f"{where}: include {target} without its subsystem")
    for problem in problems:
        print(problem)
    if checked == 0:
        print("check-layers: no source files found", file=sys.stderr)
        return 2
    print(f"check-layers: {checked} files, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
