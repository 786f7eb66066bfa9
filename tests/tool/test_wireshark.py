#!/usr/bin/env python3
# The tshark dissector tools/wireshark/qxmsg.lua on a real capture: a packed stream, cut into
# TCP segments at awkward places and written out as a pcap file, must show in tshark exactly
# the messages and broken frames that `qxmsg dump --json` lists for the same stream, in order;
# with tcp.reassemble_out_of_order on, also when segments arrive swapped.
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SKIP = 77  # the test's SKIP_RETURN_CODE
PORT = 7777
SEGMENT_PIECE = 9000  # longest run of one frame in one segment


def fail(text):
    sys.stderr.write('FAIL: %s\n' % text)
    sys.exit(1)


def run(argv, env=None):
    """Exit status, standard output and the start of standard error of a command."""
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return result.returncode, result.stdout, result.stderr.decode(errors='replace')[:2000]


def pack_text():
    """Many messages of awkward lengths, then a broken frame, after which a few messages, a
    second broken frame and a partial tail are unframed bytes."""
    lengths = [0, 1, 5, 6, 7, 12, 100, 1459, 1460, 3000]
    lines = []
    for i in range(150):
        cmd = [i, 0xffffffff, 0x80000001][i % 3]
        payload = bytes((i * 31 + k) & 0xff for k in range(lengths[i % len(lengths)]))
        lines.append('%d %s' % (cmd, payload.hex()))
        if i == 40:
            lines.append('%d %s' % (i, bytes(k & 0xff for k in range(32768)).hex()))
        if i == 140:
            # The dropped bytes read as headers of empty messages if they are not dropped.
            lines += ['header 99 40000', 'fill 39994 00']
        if i == 145:
            lines += ['header 0x80000000 32769', 'fill 32763 ee']
    lines += ['header 6 16', 'raw 0102030405']
    return '\n'.join(lines) + '\n'


def dump_frames(qxmsg, stream_path):
    """The frames that `qxmsg dump --json` lists: (offset, span, shown) for each message,
    each broken frame whose bytes were dropped and the unframed bytes after it, `shown` being
    what tshark must show for it."""
    status, out, err = run([qxmsg, 'dump', '--json', stream_path])
    if status != 1:  # the stream has broken frames and a partial tail
        fail('qxmsg dump --json exited %d: %s' % (status, err))
    frames = []
    for line in out.decode().splitlines():
        record = json.loads(line)
        kind, offset = record['kind'], record.get('offset')
        if kind == 'message':
            shown = ('message', record['cmd'], record['len'], record['payload'].lower())
            frames.append((offset, 6 + record['len'], shown))
        elif kind == 'broken' and record['dropped']:
            shown = ('broken', record['cmd'], record['len'], record['dropped'])
            frames.append((offset, record['dropped'], shown))
        elif kind == 'unframed':
            frames.append((offset, record['bytes'], ('unframed', record['bytes'])))
    return frames


def cut_points(frames):
    """Segment boundaries: inside headers (each place in turn, and a header in three pieces),
    between header and payload, and every SEGMENT_PIECE bytes in a long frame. Frames without
    a cut of their own share a segment with their neighbours."""
    cuts = set()
    for k, (start, span, _) in enumerate(frames):
        if k % 5 == 0:
            cuts.add(start + 1 + (k // 5) % 5)
        if k % 11 == 0:
            cuts.update((start + 2, start + 3))
        if k % 5 == 2:
            cuts.add(start + 6)
        cuts.update(range(start + SEGMENT_PIECE, start + span, SEGMENT_PIECE))
    return sorted(cuts)


def check_cuts_are_awkward(frames, cuts, segments):
    """Guards the fixture: the capture must hold each awkward case the cuts are made for."""
    spans = [(start, start + span) for start, span, _ in frames]
    cases = {
        'a header cut inside': any(s < c < s + 6 for s, _ in spans for c in cuts),
        'a one-byte segment': any(b - a == 1 for a, b in segments),
        'several frames in one segment':
            any(sum(1 for s, e in spans if a <= s and e <= b) >= 2 for a, b in segments),
        'a message over three segments': any(
            f[2][0] == 'message' and sum(1 for c in cuts if s < c < e) >= 2
            for f, (s, e) in zip(frames, spans)),
        'a broken frame over three segments': any(
            f[2][0] == 'broken' and sum(1 for c in cuts if s < c < e) >= 2
            for f, (s, e) in zip(frames, spans)),
    }
    missing = [name for name, present in cases.items() if not present]
    if missing:
        fail('the capture lacks: ' + ', '.join(missing))


def ip_checksum(header):
    total = sum(struct.unpack('!%dH' % (len(header) // 2), header))
    while total > 0xffff:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff


def tcp_packet(payload, seq):
    """An Ethernet frame of IPv4 and TCP from port 40000 to PORT carrying `payload` at `seq`
    (the TCP checksum is left 0: tshark does not check it unless asked)."""
    tcp = struct.pack('!HHIIBBHHH', 40000, PORT, seq, 1, 5 << 4, 0x18, 65535, 0, 0)
    length = 20 + len(tcp) + len(payload)
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, length, 0, 0x4000, 64, 6, 0,
                     bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    ip = ip[:10] + struct.pack('!H', ip_checksum(ip)) + ip[12:]
    ethernet = bytes(6) + bytes([2, 0, 0, 0, 0, 1]) + b'\x08\x00'
    return ethernet + ip + tcp + payload


def write_capture(stream, segments, path):
    """The stream as one TCP connection's segments, in the order given, each with the sequence
    number of its place in the stream."""
    base = 1000
    with open(path, 'wb') as out:
        out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))  # Ethernet
        for k, (start, end) in enumerate(segments):
            packet = tcp_packet(stream[start:end], base + start)
            out.write(struct.pack('<IIII', k, 0, len(packet), len(packet)) + packet)
    return path


def swapped(segments):
    """The segments with every seventh one sent after the one that follows it."""
    order = list(segments)
    for k in range(3, len(order) - 1, 7):
        order[k], order[k + 1] = order[k + 1], order[k]
    return order


def tshark_env(work):
    # A home of its own, so that no personal preference or plugin of the user's takes part.
    return dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, 'config'))


def check_dissector_loads(dissector, env):
    # As root, tshark runs Lua scripts only when its init.lua allows scripts for the superuser
    # (Debian's does); without that the protocol is simply missing.
    status, out, err = run(['tshark', '-G', 'protocols', '-X', 'lua_script:' + dissector], env)
    names = [line.split('\t')[2] for line in out.decode().splitlines() if line.count('\t') >= 2]
    if status != 0 or 'qxmsg' not in names or 'Lua' in err:
        fail('tshark did not load %s (exit %d, running as uid %d; as root, init.lua must set '
             'run_user_scripts_when_superuser):\n%s' % (dissector, status, os.getuid(), err))


def shown_frames(pdml):
    """The frames in tshark's PDML output, in order, as dump_frames gives them (the unframed
    bytes that each packet shows summed into one), and for each whether it carries the
    broken-frame warning exactly when it is broken."""
    frames, warned_right = [], []
    for proto in ElementTree.fromstring(pdml).iter('proto'):
        if proto.get('name') != 'qxmsg':
            continue
        fields = {field.get('name'): field for field in proto.iter('field')}
        if 'qxmsg.unframed' in fields:
            count = int(fields['qxmsg.unframed'].get('show'))
            if frames and frames[-1][0] == 'unframed':
                frames[-1] = ('unframed', frames[-1][1] + count)
            else:
                frames.append(('unframed', count))
                warned_right.append('qxmsg.broken' not in fields)
            continue
        cmd = int(fields['qxmsg.cmd'].get('show'))
        length = int(fields['qxmsg.len'].get('show'))
        if 'qxmsg.dropped' in fields:
            frames.append(('broken', cmd, length, int(fields['qxmsg.dropped'].get('show'))))
        else:
            payload = fields['qxmsg.payload'].get('value') if 'qxmsg.payload' in fields else ''
            frames.append(('message', cmd, length, payload))
        warned_right.append(('qxmsg.broken' in fields) == (frames[-1][0] == 'broken'))
    return frames, warned_right


def tshark_frames(pcap, dissector, env, options):
    status, out, err = run(['tshark', '-n', '-r', pcap, '-X', 'lua_script:' + dissector,
                            '-o', 'tcp.desegment_tcp_streams:TRUE', '-T', 'pdml'] + options, env)
    if status != 0 or b'Lua Error' in out or 'Lua' in err:
        lua_errors = sorted(set(re.findall(rb'Lua Error: [^"]*', out)))
        fail('tshark %s exited %d:\n%s%s' % (' '.join(options), status, err,
                                             b'\n'.join(lua_errors).decode(errors='replace')))
    return shown_frames(out)


def first_difference(expected, shown):
    for k, (want, got) in enumerate(zip(expected, shown)):
        if want != got:
            return 'frame %d: dump lists %.200s, tshark shows %.200s' % (k, want, got)
    return 'dump lists %d frames, tshark shows %d' % (len(expected), len(shown))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--qxmsg', required=True)
    parser.add_argument('--dissector', required=True)
    args = parser.parse_args()
    if shutil.which('tshark') is None:
        print('tshark not found (Debian package tshark): skipping')
        return SKIP

    with tempfile.TemporaryDirectory() as work:
        text_path = os.path.join(work, 'stream.txt')
        stream_path = os.path.join(work, 'stream.qx')
        with open(text_path, 'w') as out:
            out.write(pack_text())
        status, stream, err = run([args.qxmsg, 'pack', text_path])
        if status != 0:
            fail('qxmsg pack exited %d: %s' % (status, err))
        with open(stream_path, 'wb') as out:
            out.write(stream)

        frames = dump_frames(args.qxmsg, stream_path)
        cuts = cut_points(frames)
        bounds = [0] + cuts + [len(stream)]
        segments = list(zip(bounds, bounds[1:]))
        check_cuts_are_awkward(frames, cuts, segments)
        pcap = write_capture(stream, segments, os.path.join(work, 'stream.pcap'))
        out_of_order = swapped(segments)
        late = sum(1 for a, b in zip(out_of_order, out_of_order[1:]) if a[0] > b[0])
        if late < len(segments) // 7:
            fail('the swapped capture has %d of %d segments out of order' % (late, len(segments)))
        swapped_pcap = write_capture(stream, out_of_order, os.path.join(work, 'swapped.pcap'))
        env = tshark_env(work)
        check_dissector_loads(args.dissector, env)

        expected = [shown for _, _, shown in frames]
        # One pass with the preference; two passes, as Wireshark dissects a frame again when it
        # shows it, with Decode As. Swapped segments need TCP's out-of-order reassembly, which
        # tshark leaves off unless told.
        in_order = ['-o', 'qxmsg.tcp_port:%d' % PORT]
        two_pass = ['-2', '-d', 'tcp.port==%d,qxmsg' % PORT]
        reorder = ['-o', 'tcp.reassemble_out_of_order:TRUE']
        for capture, how in ((pcap, in_order), (pcap, two_pass), (swapped_pcap, reorder + in_order),
                             (swapped_pcap, reorder + two_pass)):
            shown, warned_right = tshark_frames(capture, args.dissector, env, how)
            name = '%s with %s' % (os.path.basename(capture), ' '.join(how))
            if shown != expected:
                fail('%s: %s' % (name, first_difference(expected, shown)))
            if not all(warned_right):
                fail('%s: the warning marks other frames than the broken ones' % name)
        # Another port in the preference: the dissector leaves this connection alone.
        elsewhere = ['-o', 'qxmsg.tcp_port:%d' % (PORT + 1)]
        shown, _ = tshark_frames(pcap, args.dissector, env, elsewhere)
        if shown:
            fail('with the port preference elsewhere, tshark still shows %d frames' % len(shown))

    print('%d frames in %d segments, in order and swapped, shown alike by qxmsg dump and tshark'
          % (len(frames), len(segments)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
