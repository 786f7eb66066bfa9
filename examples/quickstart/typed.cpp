// Quick start in C++: owners that release with the library's functions, and the typed front
// of the payload decoder, which checks each destination's type at compile time.
#include <qxmsg/init.h>
#include <qxmsg/log.h>
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main() {
    if (!qx_init(0))
        return 1;
    // The log starts shut: each area lets Info through, but the sink prints only Alert. Open
    // both gates to Warning so that the library's QX-BUG and QX-BADNESS reports reach
    // standard error.
    qx_log_set_all_levels(QX_LOG_WARNING);
    qx_log_set_print_level(QX_LOG_WARNING);
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));

    // A payload of a big-endian 16-bit id and a string of 4-byte length and its bytes.
    const uint8_t payload[] = {0x01, 0x02, 0, 0, 0, 4, 'n', 'o', 'd', 'e'};
    qx::msg_ptr sent(qx_msg_new(42));
    std::memcpy(sent->data, payload, sizeof payload);
    sent->len = sizeof payload;
    qx_msg_write_msg(rb.get(), sent.get());

    qx::msg_ptr got(qx_msg_read_msg(rb.get()));
    uint16_t id = 0;
    char name[16];
    if (!got || !qx::msg_unpack(got.get(), qx::msg_field(&id), qx::msg_string(name)))
        return 1;
    std::printf("cmd %u: id %u, name %s\n", unsigned{got->cmd}, unsigned{id}, name);

    got.reset();
    sent.reset();
    rb.reset();
    qx_fini();
    return 0;
}
