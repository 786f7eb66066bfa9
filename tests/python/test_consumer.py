# The example native module qxwriter next to QXMsgv14_0 in one interpreter: it frames messages
# into ring buffers held by QXRingbuf objects, and both modules drive one library.
import ctypes
import struct
import unittest

import QXMsgv14_0
import qxwriter

QX_LOG_AREA_COUNT = 51
QX_LOG_ERROR = 3
QX_MSG_MAX_LEN = 32768
CHUNK_SIZE = 262144


def loaded_libraries():
    """The files of every copy of the runtime library mapped into this process."""
    with open('/proc/self/maps') as maps:
        return {line.split()[-1] for line in maps if '/libqxmsg.so' in line}


def library():
    """The loaded runtime library; dlopen of a path already loaded hands out that copy."""
    (path,) = loaded_libraries()
    return ctypes.CDLL(path)


def frame(cmd, payload):
    return struct.pack('>IH', cmd, len(payload)) + payload


class Framing(unittest.TestCase):
    def test_frames_are_written_in_order(self):
        writer = qxwriter.Writer(1000)
        messages = [(0x01020304, b'abc'), (0, b''), (4294967295, b'\x00' * QX_MSG_MAX_LEN)]
        for cmd, payload in messages:
            self.assertIs(writer.write(cmd, payload), True)
        expected = b''.join(frame(cmd, payload) for cmd, payload in messages)
        self.assertEqual(writer.used(), len(expected))
        self.assertEqual(writer.read(), expected)
        self.assertEqual(writer.used(), 0)

    def test_a_frame_that_does_not_fit_writes_nothing(self):
        writer = qxwriter.Writer(1000)  # one chunk
        full = b'\xff' * QX_MSG_MAX_LEN
        fitting = CHUNK_SIZE // len(frame(1, full))
        for _ in range(fitting):
            self.assertIs(writer.write(1, full), True)
        used = writer.used()
        self.assertIs(writer.write(1, full), False)
        self.assertEqual(writer.used(), used)

    def test_an_oversized_payload_is_refused(self):
        writer = qxwriter.Writer(1000)
        self.assertRaises(ValueError, writer.write, 1, b'x' * (QX_MSG_MAX_LEN + 1))
        self.assertEqual(writer.used(), 0)

    def test_the_buffer_is_carried_by_a_qxringbuf_object(self):
        ringbuf = qxwriter.Writer(1000).ringbuf()
        self.assertIs(type(ringbuf), QXMsgv14_0.QXRingbuf)
        del ringbuf  # outlived its writer, whose buffer it no longer carries


class OneLibrary(unittest.TestCase):
    def test_both_modules_load_the_same_copy(self):
        self.assertEqual(len(loaded_libraries()), 1)

    def test_the_writers_chunks_go_through_the_one_chunk_pool(self):
        pool = ctypes.c_int32.in_dll(library(), 'qx_ringbuf_pool_count')
        qxwriter.Writer(1000).write(1, b'x')  # leaves at least its chunk in the pool
        pooled = pool.value
        self.assertGreater(pooled, 0)
        writer = qxwriter.Writer(1000)
        writer.write(1, b'x')
        self.assertEqual(pool.value, pooled - 1)
        del writer
        self.assertEqual(pool.value, pooled)

    def test_the_start_up_of_qxmsgv14_0_set_the_thresholds_both_use(self):
        levels = (ctypes.c_uint32 * QX_LOG_AREA_COUNT).in_dll(library(), 'qx_log_area_levels')
        self.assertEqual(list(levels), [QX_LOG_ERROR] * QX_LOG_AREA_COUNT)


if __name__ == '__main__':
    unittest.main()
