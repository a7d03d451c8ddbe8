#!/usr/bin/env python3
"""Writes the two files a firmware engineer brings from a board, for a made-up
board of our own (nothing here comes from a real vendor's image):

  board.bin  the 16 MiB flash image, as an SPI programmer reads it: the
             variable volume at the bottom, the main and the boot-block
             volumes, the flash device map near the top (and, 32 KiB
             after it, a superseded map whose checksum no longer holds);
  hobs.bin   the HOB list a debug build dumped on a normal boot: hand-off
             table, CPU, resources, allocations, volumes, the
             platform-information and debug-level HOBs, and the flash device
             map HOB the earlier phase copied from the image.

The build runs it before the tests (the image is not kept in the source
tree). Usage: make-board.py [OUTPUT_DIR]   (default: this script's folder)
"""
import os
import struct
import sys
import uuid

FLASH_SIZE = 16 << 20
FLASH_BASE = (1 << 32) - FLASH_SIZE  # the part ends at 4 GiB
ERASED = 0xFF

# Layout of the part, as offsets from its base.
VARIABLE_FV = (0x000000, 0x040000)
SPARE_FV = (0x040000, 0x040000)
MAIN_FV = (0x100000, 0xE00000)
MAP_AT = 0xF00000
MAP_REGION = (0xF00000, 0x010000)
STALE_MAP_AT = 0xF08000
BOOT_BLOCK_FV = (0xFF0000, 0x010000)
FV_HEADER_LENGTH = 0x48

# Public GUIDs (the UEFI and PI standards).
SYSTEM_NV_DATA_FV = "FFF12B8D-7696-4C8B-A985-2747075B4F50"
FIRMWARE_FILE_SYSTEM2 = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
# The GUIDs the module knows (see docs/scenario.md, GUID names).
VARIABLE_FV_REGION = "773C5374-81D1-4D43-B293-F3D74F181D6B"
VARIABLE_REGION = "D9DDACA2-0816-48F3-ADED-6B71656B248A"
PLATFORM_INFO_HOB = "1E2ACC41-E26A-483D-AFC7-A056C34E087B"
DEBUG_MESSAGE_CONFIG = "091AAE73-6D75-479E-8D16-8E38D8C858C6"
FLASH_MAP_HOB = "77F7A464-7409-4A19-8AAE-3F36A2028B93"
# Made up for this board.
SPARE_REGION = "7A117872-A73F-445D-A466-2B481AFD5ACA"
MAIN_REGION = "456DE53E-5312-4EAA-850E-B9814409020F"
MAP_REGION_TYPE = "52A59ED6-5902-49B3-969E-4BA61BA2A8D5"
BOOT_BLOCK_REGION = "E7B2C660-6501-4B74-B9E2-9393A55BA4C3"
MEMORY_TEST_HOB = "AFAE52AA-8EBE-4FBC-98EE-4F2FF6915732"


def guid(text):
    return uuid.UUID(text).bytes_le


def firmware_volume(file_system, length):
    """EFI_FIRMWARE_VOLUME_HEADER with one block-map run of 4 KiB blocks."""
    header = bytearray(FV_HEADER_LENGTH)
    header[16:32] = guid(file_system)
    struct.pack_into("<Q4sIHHHBB", header, 32, length, b"_FVH", 0x0004FEFF, FV_HEADER_LENGTH, 0, 0, 0, 2)
    struct.pack_into("<IIII", header, 56, length // 0x1000, 0x1000, 0, 0)
    checksum = (0x10000 - sum(struct.unpack("<36H", header)) % 0x10000) % 0x10000
    struct.pack_into("<H", header, 50, checksum)
    return bytes(header)


def flash_map(entries, base=FLASH_BASE, wrong_checksum=False):
    """A flash device map: 28-byte header, 52-byte entries, header sum 0."""
    body = b"".join(
        guid(kind) + guid(identity) + struct.pack("<QQI", offset, size, attributes)
        for kind, identity, offset, size, attributes in entries
    )
    header = bytearray(b"QFDM" + struct.pack("<IIIIQ", 28 + len(body), 28, 52, 0, base))
    header[16] = (0x100 - sum(header) % 0x100) % 0x100
    if wrong_checksum:
        header[16] = (header[16] + 1) % 0x100
    return bytes(header) + body


ZERO = "00000000-0000-0000-0000-000000000000"
MAP_ENTRIES = [
    (VARIABLE_FV_REGION, ZERO, *VARIABLE_FV, 0),
    (VARIABLE_REGION, ZERO, VARIABLE_FV[0] + FV_HEADER_LENGTH, VARIABLE_FV[1] - FV_HEADER_LENGTH, 0),
    (SPARE_REGION, ZERO, *SPARE_FV, 0),
    (MAIN_REGION, ZERO, *MAIN_FV, 0x1),
    (MAP_REGION_TYPE, ZERO, *MAP_REGION, 0),
    (BOOT_BLOCK_REGION, ZERO, *BOOT_BLOCK_FV, 0x1),
]


def board_image():
    image = bytearray([ERASED]) * FLASH_SIZE

    def put(at, data):
        image[at:at + len(data)] = data

    put(VARIABLE_FV[0], firmware_volume(SYSTEM_NV_DATA_FV, VARIABLE_FV[1]))
    put(SPARE_FV[0], firmware_volume(SYSTEM_NV_DATA_FV, SPARE_FV[1]))
    put(MAIN_FV[0], firmware_volume(FIRMWARE_FILE_SYSTEM2, MAIN_FV[1]))
    put(BOOT_BLOCK_FV[0], firmware_volume(FIRMWARE_FILE_SYSTEM2, BOOT_BLOCK_FV[1]))
    put(MAP_AT, flash_map(MAP_ENTRIES))
    # An earlier layout's map, left behind by an update: the variable store
    # was smaller then, and the checksum no longer holds.
    stale = list(MAP_ENTRIES[:2])
    stale[1] = (VARIABLE_REGION, ZERO, FV_HEADER_LENGTH, 0x20000 - FV_HEADER_LENGTH, 0)
    put(STALE_MAP_AT, flash_map(stale, wrong_checksum=True))
    return bytes(image)


def hob(kind, body):
    return struct.pack("<HHI", kind, 8 + len(body), 0) + body


def guid_hob(name, data):
    data += bytes(-len(data) % 8)
    return hob(0x0004, guid(name) + data)


def hob_list(image):
    memory_bottom, memory_top = 0x79F00000, 0x7A000000
    hobs = []
    # The hand-off table with the HOB memory as the earlier phase left it.
    hobs.append(b"")
    hobs.append(hob(0x0006, struct.pack("<BB6x", 46, 16)))
    hobs.append(hob(0x0003, bytes(16) + struct.pack("<IIQQ", 0, 0x3C07, 0x100000, 0x79E00000)))
    hobs.append(hob(0x0003, bytes(16) + struct.pack("<IIQQ", 3, 0x0403, FLASH_BASE, FLASH_SIZE)))
    hobs.append(hob(0x0002, bytes(16) + struct.pack("<QQI4x", memory_bottom, memory_top - memory_bottom, 4)))
    hobs.append(hob(0x0005, struct.pack("<QQ", FLASH_BASE + MAIN_FV[0], MAIN_FV[1])))
    hobs.append(hob(0x0005, struct.pack("<QQ", FLASH_BASE + BOOT_BLOCK_FV[0], BOOT_BLOCK_FV[1])))
    info = bytearray(252)
    struct.pack_into("<I", info, 100, 0x20261225)
    info[104] = 0x42
    struct.pack_into("<II", info, 244, 0x00010002, 0x00000010)
    hobs.append(guid_hob(PLATFORM_INFO_HOB, bytes(info)))
    hobs.append(guid_hob(DEBUG_MESSAGE_CONFIG, struct.pack("<II", 0x80000040, 0)))
    # The map HOB holds the map as the image has it.
    size = struct.unpack_from("<I", image, MAP_AT + 4)[0]
    hobs.append(guid_hob(FLASH_MAP_HOB, image[MAP_AT:MAP_AT + size]))
    hobs.append(guid_hob(MEMORY_TEST_HOB, struct.pack("<IIQ", 1, 0, 0x79E00000)))
    end = hob(0xFFFF, b"")
    length = sum(len(h) for h in hobs) + 56 + len(end)
    start = memory_top - 0x10000
    hobs[0] = hob(0x0001, struct.pack("<IIQQQQQ", 9, 0x00, memory_top, memory_bottom, start,
                                      start + length, start + length - len(end)))
    return b"".join(hobs) + end


def write(path, data):
    # Written whole and renamed, so that two builds writing at once never
    # leave half a file.
    partial = f"{path}.{os.getpid()}.partial"
    with open(partial, "wb") as out:
        out.write(data)
    os.replace(partial, path)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(folder, exist_ok=True)
    image = board_image()
    write(os.path.join(folder, "board.bin"), image)
    write(os.path.join(folder, "hobs.bin"), hob_list(image))
    return 0


if __name__ == "__main__":
    sys.exit(main())
