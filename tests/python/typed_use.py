# What a type checker makes of the module through its stubs: the uses below check cleanly under
# --strict, and each misuse must be reported exactly where its ignore comment stands (mypy runs
# with --warn-unused-ignores, so a misuse that passes unnoticed fails the check).
from QXMsgv14_0 import QXMsg, QXRingbuf, newMsg


def command_of(number: int) -> int:
    message: QXMsg = newMsg(number)
    return message.cmd()


class Tagged(QXMsg):
    pass


total: int = command_of(5) + newMsg(id=7).cmd() + Tagged().cmd()
ring = QXRingbuf()
ring_with_arguments = QXRingbuf(1, x=2)

newMsg("x")  # type: ignore[arg-type]
newMsg()  # type: ignore[call-arg]
newMsg(cmd=1)  # type: ignore[call-arg]
QXMsg(1)  # type: ignore[call-arg]
newMsg(1).cmd(1)  # type: ignore[call-arg]
text: str = newMsg(1).cmd()  # type: ignore[assignment]
newMsg(1).msg  # type: ignore[attr-defined]
QXRingbuf().rb  # type: ignore[attr-defined]
