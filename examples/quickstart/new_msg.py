# Quick start in Python: a message record from the module, and its command.
from __future__ import print_function

import QXMsgv14_0

msg = QXMsgv14_0.newMsg(5)
print("cmd", msg.cmd())
