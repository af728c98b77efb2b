"""Edits of container bytes shared by the scripts that write saved inputs."""
import struct
import zlib


def tile_count(data):
    width, height, tile = (struct.unpack(">I", data[at : at + 4])[0] for at in (10, 14, 20))
    return -(-width // tile) * -(-height // tile)


def reseal(data, tiles=None):
    """The header CRC made right again, over the table of `tiles` entries (the header's count by default)."""
    data = bytearray(data)
    end = 24 + 8 * (tile_count(data) if tiles is None else tiles)
    if end + 4 <= len(data):
        data[end : end + 4] = struct.pack(">I", zlib.crc32(bytes(data[:end])))
    return bytes(data)


def put(data, offset, fmt, value):
    data = bytearray(data)
    data[offset : offset + struct.calcsize(fmt)] = struct.pack(fmt, value)
    return bytes(data)
