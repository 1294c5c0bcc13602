#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small, well-formed examples of each input (and a few damaged
ones), built here byte by byte from the file layouts, so that the fuzzer
starts from inputs that reach deep into the code. Run it again after changing
it; the files it writes are committed.
"""
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def dates():
    texts = ["05 Mar 92  14:07:09", "05 Mar 92 14:07", "Thu 05 Mar 92 14:07",
             "03/05/92 14:07:09", "", "garbage", "05 March 92  14:07:09",
             "05 mar 92  14:07:09", "1 Jan 100 00:00:00", "-5 Dec -1 99:99:99",
             "Thu  5 Mar 92 14:07"]
    for i, t in enumerate(texts):
        write("date_text_fuzz", "seed%02d" % i, t)


def controls():
    texts = [
        "\x01MSGID: 1:2/3 abcd\r\x01PID: X\rHello\r",
        "\r\n\rHello",
        "AREA:FOO\r\x01MSGID: x\rBody",
        "Body\r\x01MSGID: x",
        "\x01INTL 1:2/3 4:5/6\r\x01FMPT 7\r\x01TOPT 9\rText",
        "\x01MSGID: 1:2/3 INTL\x01INTL 1:2/3 4:5/6",
        "\x01INTL\r\x01FMPT\r\x01TOPT\r",
        "\x01\r\x01\x8d\x01INTL 1:2/3.4 4:5/6.7\r",
        "\x01INTL 1:\r\x01INTL .5 /\r",
        "1:2/3.",
    ]
    for i, t in enumerate(texts):
        write("control_info_fuzz", "seed%02d" % i, t)


def field(text, width):
    b = text.encode("latin-1")[:width]
    return b + b"\0" * (width - len(b))


def msg_header(frm="Ann", to="All", subj="Hello", date="05 Mar 92  14:07:09",
               times_read=0, dest_node=3, orig_node=6, cost=0, orig_net=5,
               dest_net=2, written=(0x1865, 0x70E4), arrived=(0, 0),
               reply_to=0, attributes=0x0101, next_reply=0):
    h = field(frm, 36) + field(to, 36) + field(subj, 72) + field(date, 20)
    h += struct.pack("<HHHHHH", times_read, dest_node, orig_node, cost,
                     orig_net, dest_net)
    h += struct.pack("<HHHH", written[0], written[1], arrived[0], arrived[1])
    h += struct.pack("<HHH", reply_to, attributes, next_reply)
    assert len(h) == 190
    return h


def msgs():
    hwm_text = ("NOECHO\r\rPlease ignore.  This message is only used by the "
                "SquishMail system to store\rthe high water mark for each "
                "conference area." + "\r" * 27 + "(Orvan was here!)\r\r\r\0")
    seeds = [
        # number selector byte, then the file
        (0, msg_header() + b"\x01MSGID: 1:2/3 abcd\r\x01PID: X\rHello\r"),
        (1, msg_header(times_read=7, cost=0xFFF8, written=(0, 0))
            + b"\x01INTL 2:200/1 1:100/5\r\x01FMPT 7\r\x01TOPT 2\rText\r"),
        (0, msg_header(frm="-=|\xffSquishMail\xff|=-", to="-=|\xffSquishMail\xff|=-",
                       subj="High wadda' mark", reply_to=7, attributes=0x010D)
            + hwm_text.encode("latin-1")),
        (5, msg_header(date="", written=(0, 0)) + b"AREA:FOO\r" + b"x" * 600),
        (2, msg_header(written=(0xFFFF, 0xFFFF)) + b"\x01" * 40 + b"\r" * 520),
        (3, msg_header()),
        (1, msg_header()[:150]),
    ]
    for i, (sel, data) in enumerate(seeds):
        write("msg_read_fuzz", "seed%02d" % i, bytes([sel]) + data)


FRAME_ID = 0xAFAE4453


def base_header(count, chain_head, chain_tail, free_head, free_tail,
                data_end, next_uid, limit=0, skip=0, hwm=0, name="area"):
    b = struct.pack("<HHIIIII", 256, 0, count, count, skip, hwm, next_uid)
    b += field(name, 80)
    b += struct.pack("<IIIIII", chain_head, chain_tail, free_head, free_tail,
                     data_end, limit)
    b += struct.pack("<HH", 0, 28)
    b += b"\0" * 124
    assert len(b) == 256
    return b


def frame_header(nxt, prev, capacity, used, control, kind):
    return struct.pack("<IIIIIIHH", FRAME_ID, nxt, prev, capacity, used,
                       control, kind, 0)


def message_image(to="All", frm="Ann", subject="Hi"):
    # The 238-byte header record, as the Squish store keeps it.
    h = struct.pack("<I", 0x100) + field(frm, 36) + field(to, 36)
    h += field(subject, 72) + struct.pack("<HHHH", 2, 5, 6, 0)
    h += struct.pack("<HHHH", 2, 2, 3, 0) + struct.pack("<HHHH", 0x1865, 0x70E4, 0, 0)
    h += struct.pack("<HI", 0, 0) + b"\0" * 40 + field("05 Mar 92  14:07:09", 20)
    assert len(h) == 238
    return h


def hash_name(name):
    h = 0
    for c in name.encode("latin-1"):
        v = c + 32 if 65 <= c <= 90 else c
        if c == 0xFF:
            v = 0xFFFFFFFF
        h = ((h << 4) + v) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h |= g >> 24
    return h & 0x7FFFFFFF


def squish_area(messages, freed=(), limit=0, skip=0, hwm=0):
    """messages: list of (control, text); freed: indexes of messages that
    become free frames instead. Returns (sqd, sqi)."""
    frames = []
    offset = 256
    for control, text in messages:
        used = 238 + len(control) + len(text)
        frames.append([offset, used, control, text])
        offset += 28 + used
    live = [f for i, f in enumerate(frames) if i not in freed]
    free = [f for i, f in enumerate(frames) if i in freed]
    data = bytearray()
    for f in frames:
        chain = live if f in live else free
        i = chain.index(f)
        nxt = chain[i + 1][0] if i + 1 < len(chain) else 0
        prev = chain[i - 1][0] if i > 0 else 0
        kind = 0 if f in live else 1
        data += frame_header(nxt, prev, f[1], f[1], len(f[2]), kind)
        data += message_image() + f[2] + f[3]
    head = base_header(len(live), live[0][0] if live else 0,
                       live[-1][0] if live else 0, free[0][0] if free else 0,
                       free[-1][0] if free else 0, offset,
                       len(frames) + 1, limit, skip, hwm)
    sqi = b""
    for uid, f in enumerate(frames, start=1):
        if f in live:
            sqi += struct.pack("<III", f[0], uid, hash_name("All"))
    return head + bytes(data), sqi


def squish():
    def seed(name, sqd, sqi, control_byte):
        write("squish_area_fuzz", name,
              struct.pack("<HB", len(sqd), control_byte) + sqd + sqi)

    empty = base_header(0, 0, 0, 0, 0, 256, 1)
    seed("empty", empty, b"", 0x10)
    msgs3 = [(b"\x01MSGID: 2:5/6 1", b"One\r"), (b"", b"Two\r" * 3),
             (b"\x01PID: X", b"Three\r")]
    sqd, sqi = squish_area(msgs3)
    seed("three", sqd, sqi, 0x00)
    seed("three_post", sqd, sqi, 0x51)
    seed("three_locked", sqd, sqi, 0xB2)
    sqd, sqi = squish_area(msgs3, freed={1})
    seed("freed", sqd, sqi, 0x13)
    sqd, sqi = squish_area(msgs3 + [(b"", b"Four\r")], freed={1, 2})
    seed("joined", sqd, sqi, 0x30)
    sqd, sqi = squish_area(msgs3, limit=3)
    seed("limit", sqd, sqi, 0x10)
    sqd, sqi = squish_area(msgs3, hwm=2)
    seed("hwm", sqd, sqi, 0x00)
    # Damage: a cycle, a frame without its id, an index pointing outside.
    sqd, sqi = squish_area(msgs3)
    cyc = bytearray(sqd)
    struct.pack_into("<I", cyc, 256 + 4, 256)
    seed("cycle", bytes(cyc), sqi, 0x11)
    bad = bytearray(sqd)
    struct.pack_into("<I", bad, 256, 0x12345678)
    seed("bad_id", bytes(bad), sqi, 0x10)
    seed("index_outside", sqd, struct.pack("<III", 99999, 1, 0) + sqi[12:], 0x01)
    seed("truncated", sqd[:200], sqi, 0x00)


def journal(files, regions):
    """A rollback journal: files is a list of (name, old_length,
    new_length), regions a list of (file, offset, old_bytes, new_bytes)."""
    body = bytearray()
    for name, old, new in files:
        body += struct.pack("<H", len(name)) + name + struct.pack("<QQ", old, new)
    for f, offset, old, new in regions:
        body += struct.pack("<HHQI", f, 0, offset, len(old)) + old + new
    total = 20 + len(body) + 4
    head = b"QLTJRNL1" + struct.pack("<IHHI", total, len(files), 0, len(regions))
    data = head + bytes(body)
    return data + struct.pack("<I", zlib.crc32(data))


def journal_with_shifts(files, regions, shifts, old_files):
    """The second version of a journal: shifts a list of (file, offset,
    length, distance), described from old_files[file], the file's old
    bytes, in 512-byte blocks."""
    body = bytearray()
    for name, old, new in files:
        body += struct.pack("<H", len(name)) + name + struct.pack("<QQ", old, new)
    for f, offset, old, new in regions:
        body += struct.pack("<HHQI", f, 0, offset, len(old)) + old + new
    for f, offset, length, distance in shifts:
        body += struct.pack("<HHQQI", f, 0, offset, length, distance)
        start, end = offset, offset + length
        while start < end:
            stop = min((start // 512 + 1) * 512, end)
            part = old_files[f][start:stop]
            body += struct.pack("<I", zlib.crc32(part)) + part[:distance]
            start = stop
    total = 24 + len(body) + 4
    head = b"QLTJRNL2" + struct.pack("<IHHII", total, len(files), 0,
                                     len(regions), len(shifts))
    data = head + bytes(body)
    return data + struct.pack("<I", zlib.crc32(data))


def repairs():
    def seed(name, sqd, sqi, sqj=b""):
        write("squish_repair_fuzz", name,
              struct.pack("<HH", len(sqd), len(sqi)) + sqd + sqi + sqj)

    msgs3 = [(b"\x01MSGID: 2:5/6 1", b"One\r"), (b"", b"Two\r" * 3),
             (b"\x01PID: X", b"Three\r")]
    sqd, sqi = squish_area(msgs3, freed={1})
    seed("sound", sqd, sqi)
    bad = bytearray(sqd)
    struct.pack_into("<I", bad, 4, 0)  # a count of 0
    struct.pack_into("<I", bad, 256, 0x12345678)  # a frame without its id
    seed("damaged", bytes(bad), sqi)
    seed("truncated", sqd[:300], sqi[:5])
    # A kill of message 1 cut short: the header half written.
    new_head = bytearray(sqd[:256])
    struct.pack_into("<I", new_head, 4, 1)
    files = [(b"area.sqi", len(sqi), len(sqi)), (b"area.sqd", len(sqd), len(sqd))]
    seed("interrupted", bytes(new_head) + sqd[256:], sqi,
         journal(files, [(1, 0, sqd[:256], bytes(new_head))]))
    seed("journal_cut", sqd, sqi,
         journal(files, [(1, 0, sqd[:256], bytes(new_head))])[:40])
    seed("journal_mismatch", sqd, sqi,
         journal(files, [(1, 0, b"x" * 256, bytes(new_head))]))
    # A kill of message 1 with the index shifted down one record, the
    # shift kept as a checksum and a head, the header not yet written.
    shifted = sqi[12:] + bytes(12)
    seed("interrupted_shift", sqd, shifted,
         journal_with_shifts(files, [(0, len(sqi) - 12, sqi[-12:], bytes(12))],
                             [(0, 0, len(sqi) - 12, 12)], [sqi, sqd]))


def composer():
    addresses = ["2:250/10.3", "2:250/10", "2.250.10.3", "2/250:10/3",
                 "2:250/10.3.9", "250/10", "10", "2::250//10", "a:b/c",
                 "2:250/10x", "-1:250/10", "", ":/.", "99999999999:1/2",
                 " +7:-8/ 9.10"]
    for i, t in enumerate(addresses):
        write("node_address_fuzz", "seed%02d" % i, t)
    configs = [
        "FROM   Ann Smith  \nto All\n",
        "   ; a comment\nFROM Ann ; the sender\nSUBJECT Test subject\n",
        "MSGTYPE squish\nDIR area\nMSGTYPE msg\n",
        "SYSTEM 2:250/10.1@othernet\nRECEIVE 1:2/3\nORIGIN My BBS\n",
        "FROM\tAnn\nKILL\nPRIVATE\nCRASH\nEDITOR x\nMAX 5\n",
        "DIR c:\\mail\\area one\nCONTENTS body.txt\n",
        "CONTENTS missing.txt\n",
        "ORIGIN " + "x" * 70 + "\r\nSYSTEM 1:2/3.4\n",
        "FROM " + "y" * 600 + "\n",
        "FROM\nTO\nSUBJECT\nORIGIN\nMSGTYPE\nDIR\nCONTENTS\nSYSTEM\nRECEIVE\n",
        "CONTENTS .\n",
    ]
    for i, t in enumerate(configs):
        write("config_file_fuzz", "seed%02d" % i, t)


def jam_crc(text):
    """CRC-32/JAMCRC: A-Z lowered, no final inversion."""
    lowered = bytes(c + 32 if 65 <= c <= 90 else c for c in text)
    return zlib.crc32(lowered) ^ 0xFFFFFFFF


def jam_subfield(lo_id, data, hi_id=0):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return struct.pack("<HHI", lo_id, hi_id, len(data)) + data


def jam_record(number, subfields, txt_offset, txt_len, attribute=0x01000001,
               revision=1, msgid=b"", written=1709294400, processed=0,
               subfield_len=None):
    body = b"".join(subfields)
    length = len(body) if subfield_len is None else subfield_len
    crc = jam_crc(msgid) if msgid else 0xFFFFFFFF
    fixed = struct.pack("<IHHIIIIIIIIIIIIIIIII", 0x004D414A, revision, 0,
                        length, 0, crc, 0xFFFFFFFF, 0, 0, 0, written, 0,
                        processed, number, attribute, 0, txt_offset, txt_len,
                        0xFFFFFFFF, 0)
    return fixed + body


def jam_input(records, jdt):
    area = struct.pack("<IIIIII", 0x004D414A, 1709290800, len(records),
                       len(records), 0xFFFFFFFF, 1) + b"\0" * 1000
    jhr = area + b"".join(records)
    if isinstance(jdt, str):
        jdt = jdt.encode("latin-1")
    return struct.pack("<H", len(jhr)) + jhr + jdt


def jam():
    t = "jam_header_fuzz"
    text1 = "\x01CHRS: CP437 2\rHello\r\nthere\rSEEN-BY: 250/10\r\x01PATH: 250/10\r"
    echo = [jam_subfield(0, "2:250/10"), jam_subfield(2, "Ann"),
            jam_subfield(3, "All"), jam_subfield(6, "Hi"),
            jam_subfield(4, "2:250/10 6b27b82e"), jam_subfield(7, "Quillet"),
            jam_subfield(2000, "TID: x 1"), jam_subfield(2004, "-0500")]
    net = [jam_subfield(0, "2:250/10@fidonet"), jam_subfield(1, "1:100/5.7"),
           jam_subfield(1, "1:100/6"), jam_subfield(2, "B" * 60),
           jam_subfield(3, "Carol"), jam_subfield(6, "Re: Hi"),
           jam_subfield(5, "2:250/10 6b27b82e"), jam_subfield(2003, "XMA PVT"),
           jam_subfield(8, "20240301123000 2:250/1"),
           jam_subfield(2000, "Via 2:250/2 @20240301.123100 Q 1"),
           jam_subfield(2001, "250/10 20"), jam_subfield(2002, "250/10"),
           jam_subfield(2000, "hidden", 7), jam_subfield(4711, "unknown"),
           jam_subfield(9, "/tmp/file")]
    text2 = "Gr\\FC\\df\r"
    first = jam_record(1, echo, 0, len(text1), msgid=b"2:250/10 6b27b82e")
    second = jam_record(2, net, len(text1), len(text2),
                        attribute=0x02200404 | 0x00000400, processed=1709298600)
    write(t, "seed00", jam_input([first, second], text1 + text2))
    write(t, "seed01", jam_input([first], text1))
    write(t, "seed02", jam_input([jam_record(1, echo, 0, 0, revision=2)], ""))
    write(t, "seed03", jam_input([jam_record(1, echo, 0, 0,
                                              subfield_len=500)], ""))
    write(t, "seed04", jam_input([jam_record(1, echo, 5, 900)], "short"))
    write(t, "seed05", struct.pack("<H", 0) +
          b"\x01MSGID: 2:250/10 1\x01INTL 1:100/5 2:250/10\x01FMPT 1"
          b"\x01FLAGS IMM XMA\x01TZUTC: +0100\x01 CHRS: CP437 2 \x01"
          b"\0\x01TID: y\rBody\r\nline\nSEEN-BY: 1/1\r"
          b"\x01Via 2:250/1 @20240301.123000\r")


def jam_area_input(records, index, jdt, control_byte, active=None,
                   base=1):
    """jam_area_fuzz: .jhr and .jdx lengths, control byte, .jhr, .jdx, .jdt
    (whose first 16 * (control & 7) bytes are also the .jlr)."""
    count = len(records) if active is None else active
    area = struct.pack("<IIIIII", 0x004D414A, 1709290800, len(index), count,
                       0xFFFFFFFF, base) + b"\0" * 1000
    jhr = area + b"".join(records)
    jdx = b"".join(struct.pack("<II", crc, offset) for crc, offset in index)
    if isinstance(jdt, str):
        jdt = jdt.encode("latin-1")
    return struct.pack("<HHB", len(jhr), len(jdx), control_byte) + jhr + jdx + jdt


def jam_areas():
    t = "jam_area_fuzz"
    echo = [jam_subfield(0, "2:250/10"), jam_subfield(2, "Ann"),
            jam_subfield(3, "All"), jam_subfield(6, "Hi"),
            jam_subfield(4, "2:250/10 6b27b82e"), jam_subfield(2004, "0100")]
    text = "Hello\r--- fuzz\r"
    first = jam_record(1, echo, 0, len(text), msgid=b"2:250/10 6b27b82e")
    second = jam_record(2, echo, len(text), len(text), attribute=0x81000001)
    at1 = 1024
    at2 = at1 + len(first)
    index = [(jam_crc(b"All"), at1), (jam_crc(b"All"), at2),
             (0xFFFFFFFF, 0xFFFFFFFF)]
    write(t, "seed00", jam_area_input([first, second], index, text + text,
                                      0x00, active=1))
    write(t, "seed01", jam_area_input([first, second], index, text + text,
                                      0xB9, active=1))
    write(t, "seed02", jam_area_input([first], index[:1], text, 0x52))
    write(t, "seed03", jam_area_input([], [], "", 0x10))
    lastread = struct.pack("<IIII", jam_crc(b"Ann"), 1, 1, 1)
    write(t, "seed04", jam_area_input([first], index[:1], lastread + text.encode(),
                                      0x91, base=500))


def main():
    if os.path.isdir(CORPUS):
        for t in ("date_text_fuzz", "control_info_fuzz", "msg_read_fuzz",
                  "squish_area_fuzz", "squish_repair_fuzz", "node_address_fuzz",
                  "config_file_fuzz", "jam_header_fuzz", "jam_area_fuzz"):
            shutil.rmtree(os.path.join(CORPUS, t), ignore_errors=True)
    dates()
    controls()
    msgs()
    squish()
    repairs()
    composer()
    jam()
    jam_areas()


if __name__ == "__main__":
    main()
