#!/usr/bin/env python3
import struct, sys
# Rewrites the first 'stts' box of an mp4 to one entry claiming 2^31-1 samples.
data = bytearray(open(sys.argv[1], 'rb').read())
i = data.find(b'stts')
assert i > 4
entries = struct.unpack('>I', data[i + 8:i + 12])[0]
assert entries >= 1
delta = struct.unpack('>I', data[i + 16:i + 20])[0]
struct.pack_into('>I', data, i + 12, 0x7fffffff)
open(sys.argv[2], 'wb').write(data)
