#!/usr/bin/env python3
"""Rewrites a movie (moov after mdat, as ffmpeg writes it) so that its video track's samples live
in another file: the track's data reference becomes an alias record naming TARGET, the reference
a movie reader follows when it is allowed to, and the movie's own samples are zeroed, so that a
picture read from it could only have come from TARGET.

    external_ref.py IN OUT TARGET   (TARGET: the same movie elsewhere; its offsets are IN's)
"""
import struct
import sys

CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'dinf'}


def boxes(data, start, end):
    while start + 8 <= end:
        size, kind = struct.unpack('>I4s', data[start:start + 8])
        assert size >= 8, 'a box of a size this script does not follow'
        yield start, size, kind
        start += size


def alias(target):
    """An 'alis' data reference entry (a Mac alias record) naming target by its absolute path,
    one folder up from the movie to the target's folder and one down (the movie's neighbour)."""
    folder, name = target.rsplit('/', 1)
    body = bytearray(150)
    volume = b'vol'
    body[10] = len(volume)
    body[11:11 + len(volume)] = volume
    body[50] = len(name.encode())
    body[51:51 + len(name.encode())] = name.encode()[:63]
    struct.pack_into('>hh', body, 130, 1, 1)  # up from the alias, down to the target
    # 2: the absolute path, volume first, folders separated by ':'.
    path = volume + target.replace('/', ':').encode()
    body += struct.pack('>hH', 2, len(path)) + path + b'\0' * (len(path) % 2)
    body += struct.pack('>hH', -1, 0)
    return struct.pack('>I4sI', 12 + len(body), b'alis', 0) + bytes(body)


def main():
    src, out, target = sys.argv[1:4]
    data = bytearray(open(src, 'rb').read())
    top = {kind: (at, size) for at, size, kind in boxes(data, 0, len(data))}
    mdat_at, mdat_size = top[b'mdat']
    moov_at, moov_size = top[b'moov']
    assert moov_at > mdat_at, 'the movie box must follow the samples (ffmpeg without +faststart)'

    # The path from the file down to the first video track's dref, and the dref itself.
    def find(at, end, chain):
        for a, s, kind in boxes(data, at, end):
            if kind == b'dref':
                return chain + [a]
            if kind in CONTAINERS:
                if kind == b'trak' and b'vide' not in data[a:a + s]:
                    continue
                got = find(a + 8, a + s, chain + [a])
                if got:
                    return got
        return None

    chain = find(moov_at, moov_at + moov_size, [])
    assert chain, 'no video track with a data reference'
    dref = chain.pop()
    dref_size = struct.unpack('>I', data[dref:dref + 4])[0]
    entry = alias(target)
    new_dref = struct.pack('>I4sII', 16 + len(entry), b'dref', 0, 1) + entry
    grow = len(new_dref) - dref_size
    data[dref:dref + dref_size] = new_dref
    for parent in chain:  # every box that holds the dref grows by as much
        size = struct.unpack('>I', data[parent:parent + 4])[0]
        struct.pack_into('>I', data, parent, size + grow)
    data[mdat_at + 8:mdat_at + mdat_size] = bytes(mdat_size - 8)
    open(out, 'wb').write(data)


if __name__ == '__main__':
    main()
