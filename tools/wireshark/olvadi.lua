-- Wireshark dissector for the olvadi device protocol.
--
-- Load it with `wireshark -X lua_script:olvadi.lua` (or `tshark -X ...`), or
-- copy it into the personal Lua plugins folder. Frames on the UDP port of the
-- preference olvadi.port (default 5020) are always decoded; on other ports a
-- heuristic finds them.
--
-- Frame layout, both directions (n = datagram length):
--   0     2  start marker F0 5A
--   2     2  frame length, big-endian
--   4     2  command: byte 4 holds bits 0-7, bits 0-5 of byte 5 hold bits
--            8-13; bit 6 of byte 5 marks a reply, bit 7 is ignored in replies
--   6     1  sequence byte, repeated by the reply
--   7     1  no_reply: 1 when the sender will not wait for a reply
--   8  n-10  payload, by command
--   n-2   2  end marker A5 0F, looked for at the datagram's end
--
-- A values-read reply carries only the values, concatenated; where they split
-- is known from the request alone, so replies are matched to the request seen
-- earlier in the capture with the same sequence byte between the same two
-- endpoints.

local FRAME_START = 0xF05A
local FRAME_END = 0xA50F
local FRAME_OVERHEAD = 10
local DEFAULT_PORT = 5020

local CMD_TIMESTAMP_READ = 0x0583
local CMD_VALUES_WRITE = 0x1183
local CMD_VALUES_READ = 0x1283

local READ_ENTRY_SIZE = 8
local WRITE_ENTRY_HEADER = 6

local command_names = {
    [CMD_TIMESTAMP_READ] = "Timestamp read",
    [CMD_VALUES_WRITE] = "Values write",
    [CMD_VALUES_READ] = "Values read",
}

local olvadi = Proto("olvadi", "Olvadi device protocol")

local hf = {
    start = ProtoField.uint16("olvadi.start", "Start marker", base.HEX),
    length = ProtoField.uint16("olvadi.length", "Frame length", base.DEC),
    command = ProtoField.uint16("olvadi.command", "Command", base.HEX, command_names, 0x3FFF,
        "14-bit command, sent low byte first"),
    reply = ProtoField.bool("olvadi.reply", "Reply", 8, { "Reply", "Request" }, 0x40),
    bit7 = ProtoField.uint8("olvadi.bit7", "Bit 7", base.DEC, nil, 0x80,
        "Bit 7 of the command's high byte: 0 in requests, ignored in replies"),
    sequence = ProtoField.uint8("olvadi.sequence", "Sequence", base.DEC),
    no_reply = ProtoField.uint8("olvadi.no_reply", "No reply", base.DEC,
        { [0] = "reply wanted", [1] = "no reply wanted" }),
    payload = ProtoField.bytes("olvadi.payload", "Payload"),
    end_marker = ProtoField.uint16("olvadi.end", "End marker", base.HEX),

    item = ProtoField.none("olvadi.item", "Item"),
    item_index = ProtoField.uint16("olvadi.item.index", "Index", base.DEC),
    item_id = ProtoField.uint32("olvadi.item.id", "Id", base.HEX),
    item_length = ProtoField.uint16("olvadi.item.length", "Length", base.DEC),
    item_reserved = ProtoField.uint16("olvadi.item.reserved", "Reserved", base.HEX),
    item_value = ProtoField.bytes("olvadi.item.value", "Value"),
    item_uint = ProtoField.uint32("olvadi.item.uint", "Value as integer", base.HEX_DEC),
    item_padding = ProtoField.bytes("olvadi.item.padding", "Padding"),
    item_count = ProtoField.uint16("olvadi.items", "Items", base.DEC),

    ts_first = ProtoField.uint32("olvadi.timestamp.first", "Timestamp first word", base.HEX_DEC),
    ts_second = ProtoField.uint32("olvadi.timestamp.second", "Timestamp second word", base.HEX_DEC),

    values = ProtoField.bytes("olvadi.values", "Values"),
    trailing = ProtoField.bytes("olvadi.trailing", "Bytes beyond the requested values"),

    response_in = ProtoField.framenum("olvadi.response_in", "Response in", base.NONE, frametype.RESPONSE),
    response_to = ProtoField.framenum("olvadi.response_to", "Response to", base.NONE, frametype.REQUEST),
    time = ProtoField.relative_time("olvadi.time", "Time since request"),
}

local ef = {
    short = ProtoExpert.new("olvadi.short", "Datagram shorter than a frame's 10 bytes",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_start = ProtoExpert.new("olvadi.start.bad", "Bad start marker",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_end = ProtoExpert.new("olvadi.end.bad", "Bad end marker",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_length = ProtoExpert.new("olvadi.length.bad", "Frame length disagrees with the datagram",
        expert.group.MALFORMED, expert.severity.WARN),
    unknown_command = ProtoExpert.new("olvadi.command.unknown", "Unknown command",
        expert.group.PROTOCOL, expert.severity.WARN),
    command_mismatch = ProtoExpert.new("olvadi.command.mismatch", "Reply command differs from its request's",
        expert.group.PROTOCOL, expert.severity.WARN),
    values_short = ProtoExpert.new("olvadi.values.short", "Read reply too short for its request",
        expert.group.MALFORMED, expert.severity.ERROR),
    timestamp_size = ProtoExpert.new("olvadi.timestamp.size", "Timestamp reply payload is not 8 bytes",
        expert.group.MALFORMED, expert.severity.ERROR),
    entry_truncated = ProtoExpert.new("olvadi.entry.truncated", "Request entry runs past the payload",
        expert.group.MALFORMED, expert.severity.ERROR),
}

do
    local fields = {}
    for _, f in pairs(hf) do fields[#fields + 1] = f end
    olvadi.fields = fields
    local experts = {}
    for _, e in pairs(ef) do experts[#experts + 1] = e end
    olvadi.experts = experts
end

olvadi.prefs.port = Pref.uint("UDP port", DEFAULT_PORT,
    "UDP port always decoded as this protocol; other ports are found by the heuristic")

local frame_time = Field.new("frame.time")
local ip_src, ip_dst = Field.new("ip.src"), Field.new("ip.dst")
local ipv6_src, ipv6_dst = Field.new("ipv6.src"), Field.new("ipv6.dst")

-- Per-capture state, rebuilt from scratch whenever a capture is (re)loaded.
-- Wireshark dissects every frame once in order and then again whenever it
-- likes; anything learnt about other frames is recorded on the first visit
-- only and then read back by frame number, so a frame shows the same on every
-- visit. `seen` rather than pinfo.visited alone decides the first visit:
-- tshark -2 without a filter skips dissection in its first pass, and its
-- second pass then is the first visit.
local seen       -- frame number -> true once recorded
local requests   -- frame number -> { command, ids, lengths, time, response_in }
local replies    -- frame number -> frame number of the request it answers
local pending    -- endpoints and sequence byte -> frame number of the latest request

local function reset_state()
    seen, requests, replies, pending = {}, {}, {}, {}
end
reset_state()
olvadi.init = reset_state

-- The network addresses as their raw bytes: the text of pinfo.src may be a
-- resolved name, which can change while a capture is read. The innermost
-- IP header is the one that carries this datagram.
local function raw_address(v4, v6, fallback)
    local all4, all6 = { v4() }, { v6() }
    local last4, last6 = all4[#all4], all6[#all6]
    local inner = last4 or last6
    if last4 and last6 and last6.offset > last4.offset then inner = last6 end
    if not inner then return tostring(fallback) end
    return tostring(inner.range:bytes())
end

local function exchange_key(client, client_port, device, device_port, sequence)
    return string.format("%s|%d|%s|%d|%d", client, client_port, device, device_port, sequence)
end

-- The frame's arrival time, exact to the nanosecond (pinfo.abs_ts is a
-- double, which rounds a time since 1970 to about a quarter microsecond).
local function arrival_time(pinfo)
    local fi = frame_time()
    if fi then return fi.value end
    local secs = math.floor(pinfo.abs_ts)
    return NSTime.new(secs, math.floor((pinfo.abs_ts - secs) * 1e9 + 0.5))
end

local function item_label(index, id, length)
    return string.format("Item %d: id 0x%08x, length %d", index, id, length)
end

local function add_read_entries(tvb, tree, offset, size)
    local ids, lengths = {}, {}
    local index = 0
    while size - offset >= READ_ENTRY_SIZE do
        local id = tvb(offset, 4):uint()
        local length = tvb(offset + 4, 2):uint()
        index = index + 1
        ids[index], lengths[index] = id, length
        local t = tree:add(hf.item, tvb(offset, READ_ENTRY_SIZE)):set_text(item_label(index, id, length))
        t:add(hf.item_index, index):set_generated()
        t:add(hf.item_id, tvb(offset, 4))
        t:add(hf.item_length, tvb(offset + 4, 2))
        t:add(hf.item_reserved, tvb(offset + 6, 2))
        offset = offset + READ_ENTRY_SIZE
    end
    if offset < size then
        tree:add(hf.payload, tvb(offset, size - offset)):add_proto_expert_info(ef.entry_truncated,
            string.format("%d bytes left over after the last read entry", size - offset))
    end
    return ids, lengths
end

local function add_write_entries(tvb, tree, offset, size)
    local index = 0
    while offset < size do
        index = index + 1
        if size - offset < WRITE_ENTRY_HEADER then
            tree:add(hf.payload, tvb(offset, size - offset)):add_proto_expert_info(ef.entry_truncated,
                string.format("%d bytes left over, too few for a write entry", size - offset))
            return index - 1
        end
        local id = tvb(offset, 4):uint()
        local length = tvb(offset + 4, 2):uint()
        local entry_size = WRITE_ENTRY_HEADER + length
        entry_size = entry_size + (4 - entry_size % 4) % 4
        local available = math.min(entry_size, size - offset)
        local t = tree:add(hf.item, tvb(offset, available)):set_text(item_label(index, id, length))
        t:add(hf.item_index, index):set_generated()
        t:add(hf.item_id, tvb(offset, 4))
        t:add(hf.item_length, tvb(offset + 4, 2))
        local value_offset = offset + WRITE_ENTRY_HEADER
        if available < entry_size then
            if available > WRITE_ENTRY_HEADER then
                t:add(hf.item_value, tvb(value_offset, available - WRITE_ENTRY_HEADER))
            end
            t:add_proto_expert_info(ef.entry_truncated, string.format(
                "Write entry of %d bytes, only %d left in the payload", entry_size, available))
            return index
        end
        if length > 0 then
            local v = t:add(hf.item_value, tvb(value_offset, length))
            if length <= 4 then
                v:add(hf.item_uint, tvb(value_offset, length), tvb(value_offset, length):uint())
            end
        end
        if entry_size > WRITE_ENTRY_HEADER + length then
            t:add(hf.item_padding, tvb(value_offset + length, entry_size - WRITE_ENTRY_HEADER - length))
        end
        offset = offset + entry_size
    end
    return index
end

-- The values of a read reply, split by the lengths its request asked for.
local function add_read_values(tvb, tree, offset, size, request)
    local count = #request.lengths
    for index = 1, count do
        local id, length = request.ids[index], request.lengths[index]
        if offset + length > size then
            local t = tree:add(hf.item, tvb(offset, size - offset))
                :set_text(item_label(index, id, length) .. ", missing")
            t:add(hf.item_index, index):set_generated()
            t:add(hf.item_id, id):set_generated()
            t:add(hf.item_length, length):set_generated()
            t:add_proto_expert_info(ef.values_short, string.format(
                "Payload holds %d of the %d items requested; item %d needs %d bytes, %d left",
                index - 1, count, index, length, size - offset))
            return index - 1
        end
        local label = item_label(index, id, length)
        local t
        if length > 0 then
            local range = tvb(offset, length)
            if length <= 4 then
                label = string.format("%s, value 0x%0" .. (2 * length) .. "x", label, range:uint())
            else
                label = label .. ", value " .. tostring(range:bytes())
            end
            t = tree:add(hf.item, range):set_text(label)
        else
            t = tree:add(hf.item, tvb(offset, 0)):set_text(label .. ", no value")
        end
        t:add(hf.item_index, index):set_generated()
        t:add(hf.item_id, id):set_generated()
        t:add(hf.item_length, length):set_generated()
        if length > 0 then
            local v = t:add(hf.item_value, tvb(offset, length))
            if length <= 4 then
                v:add(hf.item_uint, tvb(offset, length), tvb(offset, length):uint())
            end
        end
        offset = offset + length
    end
    if offset < size then
        tree:add(hf.trailing, tvb(offset, size - offset))
    end
    return count
end

local function plural(count, word)
    return string.format("%d %s%s", count, word, count == 1 and "" or "s")
end

local function values_info(filled, count)
    if filled == count then return plural(count, "value") end
    return string.format("%d of %d values", filled, count)
end

local function dissect(tvb, pinfo, tree)
    local n = tvb:reported_len()
    local captured = tvb:len()
    pinfo.cols.protocol = "OLVADI"
    local root = tree:add(olvadi, tvb())

    if captured < FRAME_OVERHEAD then
        if captured >= 2 then root:add(hf.start, tvb(0, 2)) end
        if captured >= 4 then root:add(hf.length, tvb(2, 2)) end
        root:add_proto_expert_info(ef.short, string.format("Datagram of %d bytes, a frame has at least 10", n))
        pinfo.cols.info = string.format("Malformed frame of %d bytes", n)
        return captured
    end

    local start = root:add(hf.start, tvb(0, 2))
    if tvb(0, 2):uint() ~= FRAME_START then
        start:add_proto_expert_info(ef.bad_start, string.format("Start marker is 0x%04x, not 0xf05a", tvb(0, 2):uint()))
    end
    local length_field = tvb(2, 2):uint()
    local length_item = root:add(hf.length, tvb(2, 2))
    if length_field ~= n then
        length_item:add_proto_expert_info(ef.bad_length,
            string.format("Frame length %d, datagram %d bytes", length_field, n))
    end

    local high = tvb(5, 1):uint()
    local command = tvb(4, 1):uint() + (high % 64) * 256
    local is_reply = math.floor(high / 64) % 2 == 1
    local sequence = tvb(6, 1):uint()
    local command_item = root:add_le(hf.command, tvb(4, 2))
    local name = command_names[command]
    if not name then
        name = string.format("Unknown command 0x%04x", command)
        command_item:add_proto_expert_info(ef.unknown_command, name)
    end
    root:add(hf.reply, tvb(5, 1))
    root:add(hf.bit7, tvb(5, 1))
    root:add(hf.sequence, tvb(6, 1))
    root:add(hf.no_reply, tvb(7, 1))

    local payload_end = math.min(captured, n - 2)
    local offset = 8
    local size = payload_end

    -- What this frame tells about others is learnt on its first visit only.
    local number = pinfo.number
    if not seen[number] then
        seen[number] = true
        local src = raw_address(ip_src, ipv6_src, pinfo.src)
        local dst = raw_address(ip_dst, ipv6_dst, pinfo.dst)
        if not is_reply then
            local ids, lengths = {}, {}
            if command == CMD_VALUES_READ then
                local i = 0
                for o = offset, size - READ_ENTRY_SIZE, READ_ENTRY_SIZE do
                    i = i + 1
                    ids[i], lengths[i] = tvb(o, 4):uint(), tvb(o + 4, 2):uint()
                end
            end
            requests[number] = { command = command, ids = ids, lengths = lengths, time = arrival_time(pinfo) }
            pending[exchange_key(src, pinfo.src_port, dst, pinfo.dst_port, sequence)] = number
        else
            local request = pending[exchange_key(dst, pinfo.dst_port, src, pinfo.src_port, sequence)]
            if request then
                replies[number] = request
                if not requests[request].response_in then
                    requests[request].response_in = number
                end
            end
        end
    end

    local request
    if is_reply then
        local request_number = replies[number]
        if request_number then
            request = requests[request_number]
            root:add(hf.response_to, request_number):set_generated()
            root:add(hf.time, arrival_time(pinfo) - request.time):set_generated()
            if request.command ~= command then
                command_item:add_proto_expert_info(ef.command_mismatch, string.format(
                    "Request in frame %d has command 0x%04x", request_number, request.command))
            end
        end
    elseif requests[number] and requests[number].response_in then
        root:add(hf.response_in, requests[number].response_in):set_generated()
    end

    local info = string.format("%s %s, seq %d", name, is_reply and "reply" or "request", sequence)

    if size > offset then
        if not is_reply and command == CMD_VALUES_READ then
            local ids = add_read_entries(tvb, root, offset, size)
            root:add(hf.item_count, #ids):set_generated()
            info = info .. ", " .. plural(#ids, "item")
        elseif not is_reply and command == CMD_VALUES_WRITE then
            local count = add_write_entries(tvb, root, offset, size)
            root:add(hf.item_count, count):set_generated()
            info = info .. ", " .. plural(count, "item")
        elseif is_reply and command == CMD_VALUES_READ and request and request.command == CMD_VALUES_READ then
            info = info .. ", " .. values_info(add_read_values(tvb, root, offset, size, request), #request.lengths)
        elseif is_reply and command == CMD_VALUES_READ then
            root:add(hf.values, tvb(offset, size - offset)):append_text(" (request not in the capture)")
        elseif is_reply and command == CMD_TIMESTAMP_READ and size - offset == 8 then
            root:add(hf.ts_first, tvb(offset, 4))
            root:add(hf.ts_second, tvb(offset + 4, 4))
            info = string.format("%s, timestamp %d %d", info, tvb(offset, 4):uint(), tvb(offset + 4, 4):uint())
        else
            root:add(hf.payload, tvb(offset, size - offset))
        end
    elseif is_reply and command == CMD_VALUES_READ and request and request.command == CMD_VALUES_READ then
        info = info .. ", " .. values_info(add_read_values(tvb, root, offset, offset, request), #request.lengths)
    end
    if is_reply and command == CMD_TIMESTAMP_READ and size - offset ~= 8 then
        root:add_proto_expert_info(ef.timestamp_size,
            string.format("Timestamp reply payload is %d bytes, not 8", size - offset))
    end

    if captured >= n then
        local end_item = root:add(hf.end_marker, tvb(n - 2, 2))
        if tvb(n - 2, 2):uint() ~= FRAME_END then
            end_item:add_proto_expert_info(ef.bad_end,
                string.format("End marker is 0x%04x, not 0xa50f", tvb(n - 2, 2):uint()))
        end
    end

    pinfo.cols.info = info
    return captured
end

olvadi.dissector = dissect

-- On other ports a datagram is taken for a frame when it has both markers and
-- either its length field equals the datagram length or it is a reply of a
-- known command (a reply's length field is not relied on by the library).
local function heuristic(tvb, pinfo, tree)
    local n = tvb:len()
    if n < FRAME_OVERHEAD or n ~= tvb:reported_len() then return false end
    if tvb(0, 2):uint() ~= FRAME_START or tvb(n - 2, 2):uint() ~= FRAME_END then return false end
    if tvb(2, 2):uint() ~= n then
        local high = tvb(5, 1):uint()
        local command = tvb(4, 1):uint() + (high % 64) * 256
        local is_reply = math.floor(high / 64) % 2 == 1
        if not (is_reply and command_names[command]) then return false end
    end
    dissect(tvb, pinfo, tree)
    return true
end

olvadi:register_heuristic("udp", heuristic)

local udp_port_table = DissectorTable.get("udp.port")
local registered_port = olvadi.prefs.port
udp_port_table:add(registered_port, olvadi)

function olvadi.prefs_changed()
    if olvadi.prefs.port ~= registered_port then
        if registered_port ~= 0 then udp_port_table:remove(registered_port, olvadi) end
        registered_port = olvadi.prefs.port
        if registered_port ~= 0 then udp_port_table:add(registered_port, olvadi) end
    end
end
