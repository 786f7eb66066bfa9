-- qxmsg.lua: the framed message stream in TCP captures, for tshark and Wireshark.
--
-- A frame is a 6-byte header (command u32, payload length n u16, both big-endian) and n payload
-- bytes. A header announcing more than 32768 bytes is a broken frame: the library's reader
-- drops the n bytes from the header on (header included), and so does this dissector. A writer
-- that sends one is out of step, so what follows in that direction is not read as frames but
-- shown as unframed bytes, as `qxmsg dump` and `qxmsg tap` show them and as the example echo
-- service, which closes the connection there, takes them. Like the library's reader, it shows
-- a frame once all the bytes it takes have arrived; a capture that ends before then shows
-- nothing of it.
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
local f_unframed = ProtoField.uint32("qxmsg.unframed", "Unframed bytes after a broken frame",
                                     base.DEC)
qxmsg.fields = { f_cmd, f_len, f_payload, f_dropped, f_unframed }

local e_broken = ProtoExpert.new("qxmsg.broken", "Totally broken message",
                                 expert.group.MALFORMED, expert.severity.WARN)
qxmsg.experts = { e_broken }

qxmsg.prefs.tcp_port = Pref.uint("TCP port", 0,
                                 "TCP port of the stream (0: only through Decode As)")

local function is_broken(len)
    return len > MAX_LEN
end

-- Where each direction went out of step, by its addresses and ports: the packet that completed
-- its broken frame and the offset just after that frame in the bytes the packet delivered.
-- Kept across passes, so that a packet dissected again shows what it showed the first time.
-- (The TCP stream's index would tell a later connection on the same ports apart, but a field
-- is not there to read on tshark's first pass.)
local out_of_step = {}

local function direction(pinfo)
    return table.concat({ tostring(pinfo.src), pinfo.src_port, tostring(pinfo.dst),
                          pinfo.dst_port }, " ")
end

-- What frame_span said of the piece it measured last, which dissect_piece then dissects.
local piece = { unframed = false, ends = 0 }

-- Bytes that one read takes off the stream: the whole frame, or for a broken length n the n
-- bytes that the reader drops; once out of step, all the bytes there are.
local function frame_span(tvb, pinfo, offset)
    local mark = out_of_step[direction(pinfo)]
    piece.unframed = mark ~= nil and (pinfo.number > mark.packet or
                                      (pinfo.number == mark.packet and offset >= mark.offset))
    local span = tvb:len() - offset
    if not piece.unframed then
        local len = tvb(offset + 4, 2):uint()
        span = is_broken(len) and len or HEADER_LEN + len
    end
    piece.ends = offset + span
    return span
end

local function show(item, pinfo, summary)
    item:append_text(", " .. summary)
    pinfo.cols.protocol = "QXMSG"
    pinfo.cols.info:append(" [" .. summary .. "]")
end

local function dissect_piece(tvb, pinfo, tree)
    local item = tree:add(qxmsg, tvb())
    if piece.unframed then
        item:add(f_unframed, tvb(), tvb:len())
        show(item, pinfo, string.format("%d unframed bytes", tvb:len()))
        return tvb:len()
    end
    local cmd = tvb(0, 4):uint()
    local len = tvb(4, 2):uint()
    item:add(f_cmd, tvb(0, 4))
    item:add(f_len, tvb(4, 2))
    if is_broken(len) then
        item:add(f_dropped, tvb(), len)
        item:add_proto_expert_info(e_broken, "Totally broken message - size = " .. len)
        show(item, pinfo, string.format("broken cmd %d len %d, %d bytes dropped", cmd, len, len))
        local key = direction(pinfo)
        if not out_of_step[key] then
            out_of_step[key] = { packet = pinfo.number, offset = piece.ends }
        end
    else
        if len > 0 then -- an empty bytes field would read "<MISSING>"
            item:add(f_payload, tvb(HEADER_LEN, len))
        end
        show(item, pinfo, string.format("cmd %d len %d", cmd, len))
    end
    return tvb:len()
end

function qxmsg.dissector(tvb, pinfo, tree)
    dissect_tcp_pdus(tvb, tree, HEADER_LEN, frame_span, dissect_piece)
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
