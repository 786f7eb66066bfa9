# The module QXMsgv14_0 as Python code sees it, on Python 2.7 and 3.x alike.
import copy
import gc
import os
import pickle
import sys
import traceback
import unittest

import QXMsgv14_0
from QXMsgv14_0 import QXMsg, QXRingbuf, newMsg

if sys.version_info[0] >= 3:
    import builtins
    integer = int
else:
    import __builtin__ as builtins
    integer = long  # noqa: F821 (Python 2 only)
# A lazy range on both series, so that long loops allocate nothing of their own.
count_up = getattr(builtins, 'xrange', range)

MODULE_FILES = ('QXMsgv14_0.cpp', 'QXMsgv14_0.h')


def module_entries():
    """The entries of the exception being handled that name one of the module's files."""
    return [entry for entry in traceback.extract_tb(sys.exc_info()[2])
            if entry[0] in MODULE_FILES]


class CommandNumbers(unittest.TestCase):
    def test_cmd_returns_the_unsigned_32_bit_command(self):
        cases = [((5,), {}, 5), ((), {'id': 7}, 7), ((0,), {}, 0), ((-1,), {}, 4294967295),
                 ((2**31 - 1,), {}, 2147483647), ((-2**31,), {}, 2147483648)]
        for args, kwargs, expected in cases:
            number = newMsg(*args, **kwargs).cmd()
            self.assertEqual(number, expected)
            self.assertIs(type(number), integer)

    def test_message_type_and_names(self):
        self.assertIs(type(newMsg(1)), QXMsg)
        for cls, name in ((QXMsg, 'QXMsg'), (QXRingbuf, 'QXRingbuf')):
            self.assertEqual(cls.__name__, name)
            self.assertEqual(cls.__module__, 'QXMsgv14_0')
            self.assertIsNone(cls.__doc__)


class ArgumentErrors(unittest.TestCase):
    """The interpreter's own errors, with no traceback entry from the module."""

    def assert_plain_error(self, exception, call, *args, **kwargs):
        try:
            call(*args, **kwargs)
        except exception:
            self.assertEqual(module_entries(), [])
        else:
            self.fail('%r%r%r raised nothing' % (call, args, kwargs))

    def test_new_msg(self):
        cases = [(OverflowError, (2**31,), {}), (OverflowError, (-2**31 - 1,), {}),
                 (TypeError, (), {}), (TypeError, (1, 2), {}), (TypeError, ('x',), {}),
                 (TypeError, (1.5,), {}), (TypeError, (), {'cmd': 1}),
                 (TypeError, (1,), {'id': 1})]
        for exception, args, kwargs in cases:
            self.assert_plain_error(exception, newMsg, *args, **kwargs)
        # Keywords that are not strings: the interpreter's collection of the arguments or the
        # parser rejects them, depending on the version.
        self.assert_plain_error(TypeError, lambda: newMsg(**{1: 2}))
        self.assert_plain_error(TypeError, lambda: newMsg(3).cmd(**{1: 2}))

    def test_cmd(self):
        message = newMsg(3)
        self.assert_plain_error(TypeError, message.cmd, 1)
        self.assert_plain_error(TypeError, message.cmd, x=1)

    def test_msg_initialiser_accepts_nothing(self):
        self.assert_plain_error(TypeError, QXMsg, 1)
        self.assert_plain_error(TypeError, QXMsg, x=1)


class Objects(unittest.TestCase):
    def test_msg_made_directly_has_no_record(self):
        with self.assertRaises(ValueError) as caught:
            QXMsg().cmd()
        self.assertEqual(str(caught.exception), 'QXMsg object has no message record')

    def test_ringbuf_ignores_its_arguments(self):
        for args, kwargs in (((), {}), ((1,), {'x': 2})):
            self.assertIs(type(QXRingbuf(*args, **kwargs)), QXRingbuf)

    def test_objects_are_tracked_by_the_collector(self):
        for obj in (newMsg(1), QXMsg(), QXRingbuf()):
            self.assertTrue(gc.is_tracked(obj))

    def test_both_types_can_be_subclassed(self):
        class Message(QXMsg):
            def __init__(self, note):
                self.note = note

        class Ringbuf(QXRingbuf):
            pass

        message = Message('kept')
        self.assertIsInstance(message, QXMsg)
        self.assertEqual(message.note, 'kept')
        self.assertRaises(ValueError, message.cmd)
        ringbuf = Ringbuf(1, x=2)
        ringbuf.cycle = ringbuf  # only the collector can free this one
        self.assertIsInstance(ringbuf, QXRingbuf)
        del message, ringbuf
        gc.collect()

    def test_pending_exception_survives_deallocation(self):
        # The failed call drops its only reference to the message while its TypeError is
        # pending.
        try:
            len(newMsg(1))
        except TypeError as error:
            self.assertIn('len()', str(error))
        else:
            self.fail('len() of a message raised nothing')


# Subclasses at module level, where pickle would find them.
class Message(QXMsg):
    pass


class Ringbuf(QXRingbuf):
    pass


class Copies(unittest.TestCase):
    def test_copy_and_pickle_are_refused(self):
        # A copy would lack the native field (a QXMsg its record), so every interpreter
        # refuses with a TypeError, by every protocol, for subclasses too.
        picklers = [pickle] + ([__import__('cPickle')] if sys.version_info[0] < 3 else [])
        operations = [copy.copy, copy.deepcopy] + [
            lambda obj, pickler=pickler, protocol=protocol: pickler.dumps(obj, protocol)
            for pickler in picklers for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
        message = newMsg(9)
        for obj in (message, QXMsg(), Message(), QXRingbuf(), Ringbuf()):
            for operation in operations:
                self.assertRaises(TypeError, operation, obj)
        self.assertEqual(message.cmd(), 9)


class ModuleContents(unittest.TestCase):
    def test_module_holds_its_three_names_and_builtins(self):
        added_by_interpreter = {'__doc__', '__file__', '__name__', '__package__', '__loader__',
                                '__spec__'}
        self.assertEqual(set(dir(QXMsgv14_0)) - added_by_interpreter,
                         {'newMsg', 'QXMsg', 'QXRingbuf', '__builtins__'})
        self.assertIs(QXMsgv14_0.__builtins__, builtins)
        self.assertIsNone(QXMsgv14_0.__doc__)


def resident_pages():
    with open('/proc/self/statm') as statm:
        return int(statm.read().split()[1])


class Memory(unittest.TestCase):
    def test_dropped_messages_leave_resident_memory_flat(self):
        def churn(count):
            for i in count_up(count):
                newMsg(i).cmd()

        churn(20000)
        before = resident_pages()
        churn(200000)
        growth = (resident_pages() - before) * os.sysconf('SC_PAGE_SIZE')
        # A record is a full 32 KiB; one leaked page per message would be 800 MiB.
        self.assertLess(growth, 4 << 20)


if __name__ == '__main__':
    unittest.main()
