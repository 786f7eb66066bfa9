-- qxmsg.lua: the framed message stream in TCP captures, for tshark and Wireshark.
--
-- A frame is a 6-byte header (command u32, payload length n u16, both big-endian) and n payload
-- bytes. A header announcing more than 32768 bytes is a broken frame: the library's reader
-- drops the n bytes from the header on (header included, so the stream may come back in step
-- n bytes later), and so does this dissector, so that it shows what a reader built on the
-- library sees. Like that reader, it shows a frame once all the bytes it takes have arrived;
-- a capture that ends before then shows nothing of it.
--
-- Load it with `tshark -X lua_script:qxmsg.lua` or from the personal plugins folder, and pick
-- the port with `-o qxmsg.tcp_port:N`, in the protocol preferences, or with "Decode As".
--
-- Turn on TCP's out-of-order reassembly too, which tshark leaves off by default: without it, a
-- capture whose segments arrive out of order loses frames and never comes back in step.
--
--   tshark -X lua_script:qxmsg.lua -o qxmsg.tcp_port:7777 \
--       -o tcp.reassemble_out_of_order:TRUE -r capture.pcap
--
-- In Wireshark: Preferences, Protocols, TCP, "Reassemble out-of-order segments".

local HEADER_LEN = 6
local MAX_LEN = 32768

local qxmsg = Proto("qxmsg", "QX framed message stream")

local f_cmd = ProtoField.uint32("qxmsg.cmd", "Command", base.DEC_HEX)
local f_len = ProtoField.uint16("qxmsg.len", "Payload length", base.DEC)
local f_payload = ProtoField.bytes("qxmsg.payload", "Payload")
local f_dropped = ProtoField.uint32("qxmsg.dropped", "Bytes dropped", base.DEC)
qxmsg.fields = { f_cmd, f_len, f_payload, f_dropped }

local e_broken = ProtoExpert.new("qxmsg.broken", "Totally broken message",
                                 expert.group.MALFORMED, expert.severity.WARN)
qxmsg.experts = { e_broken }

qxmsg.prefs.tcp_port = Pref.uint("TCP port", 0,
                                 "TCP port of the stream (0: only through Decode As)")

local function is_broken(len)
    return len > MAX_LEN
end

-- Bytes that one read takes off the stream: the whole frame, or for a broken length n the n
-- bytes that the reader drops.
local function frame_span(tvb, pinfo, offset)
    local len = tvb(offset + 4, 2):uint()
    if is_broken(len) then
        return len
    end
    return HEADER_LEN + len
end

local function dissect_frame(tvb, pinfo, tree)
    local cmd = tvb(0, 4):uint()
    local len = tvb(4, 2):uint()
    local item = tree:add(qxmsg, tvb())
    item:add(f_cmd, tvb(0, 4))
    item:add(f_len, tvb(4, 2))
    local summary
    if is_broken(len) then
        item:add(f_dropped, tvb(), len)
        item:add_proto_expert_info(e_broken, "Totally broken message - size = " .. len)
        summary = string.format("broken cmd %d len %d, %d bytes dropped", cmd, len, len)
    else
        if len > 0 then -- an empty bytes field would read "<MISSING>"
            item:add(f_payload, tvb(HEADER_LEN, len))
        end
        summary = string.format("cmd %d len %d", cmd, len)
    end
    item:append_text(", " .. summary)
    pinfo.cols.protocol = "QXMSG"
    pinfo.cols.info:append(" [" .. summary .. "]")
    return tvb:len()
end

function qxmsg.dissector(tvb, pinfo, tree)
    dissect_tcp_pdus(tvb, tree, HEADER_LEN, frame_span, dissect_frame)
    return tvb:len()
end

local tcp_port_table = DissectorTable.get("tcp.port")
tcp_port_table:add_for_decode_as(qxmsg)

local registered_port = 0

function qxmsg.prefs_changed()
    if registered_port ~= 0 then
        tcp_port_table:remove(registered_port, qxmsg)
    end
    registered_port = qxmsg.prefs.tcp_port
    if registered_port ~= 0 then
        tcp_port_table:add(registered_port, qxmsg)
    end
end
