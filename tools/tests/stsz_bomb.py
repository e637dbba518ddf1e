#!/usr/bin/env python3
import struct, sys
# Rewrites an mp4's first video track's sample tables to claim more samples than the file holds:
#   stsz_bomb.py IN OUT constant SIZE COUNT   stsz: every sample SIZE bytes, COUNT of them
#   stsz_bomb.py IN OUT table COUNT           stsz: COUNT sizes of their own (its box holds few)
#   stsz_bomb.py IN OUT compact COUNT         the same as stz2 with 16-bit sizes
#   stsz_bomb.py IN OUT chunks COUNT          stco: COUNT chunk offsets
#   stsz_bomb.py IN OUT twice SIZE COUNT      a second stsz after the true one, as constant
# The one stsc entry's samples per chunk become the samples claimed, so that an index would be
# built for all of them.
data = bytearray(open(sys.argv[1], 'rb').read())
mode, args = sys.argv[3], [int(a) for a in sys.argv[4:]]
def box(name):
    i = data.find(name)
    assert i > 4, name
    return i - 4
stsz, stsc, stco = box(b'stsz'), box(b'stsc'), box(b'stco')
assert struct.unpack('>I', data[stsc + 12:stsc + 16])[0] == 1  # one entry: every chunk alike
if mode == 'constant':
    struct.pack_into('>II', data, stsz + 12, *args)
elif mode in ('table', 'compact'):
    struct.pack_into('>II', data, stsz + 12, 0, args[0])
    if mode == 'compact':
        data[stsz + 4:stsz + 8] = b'stz2'
        struct.pack_into('>I', data, stsz + 12, 16)  # reserved, then the field size
elif mode == 'chunks':
    struct.pack_into('>I', data, stco + 12, args[0])
elif mode == 'twice':
    end = stsz + struct.unpack('>I', data[stsz:stsz + 4])[0]
    data[end:end] = struct.pack('>I4sIII', 20, b'stsz', 0, *args)
    for parent in (b'stbl', b'minf', b'mdia', b'trak', b'moov'):
        at = data.rfind(parent, 0, stsz) - 4
        struct.pack_into('>I', data, at, struct.unpack('>I', data[at:at + 4])[0] + 20)
    if data.find(b'moov') < data.find(b'mdat'):  # the samples moved by as much
        at = data.find(b'stco') + 12
        struct.pack_into('>I', data, at, struct.unpack('>I', data[at:at + 4])[0] + 20)
    stsc = box(b'stsc')
if mode != 'chunks':
    struct.pack_into('>I', data, stsc + 20, args[-1])
open(sys.argv[2], 'wb').write(data)
