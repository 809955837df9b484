#!/usr/bin/python3
"""Writes the fuzz targets' seed corpora (fuzz/seeds/<target>/) from the cases
of the unit tests' tables. Run it after changing it; its output is committed."""

import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

DOTENV_LINES = [
    "KEY=value", "KEY=", "export KEY=value", "  export\tKEY = value", "export=1", "KEY: value", "KEY:a=b",
    "URL=amqp://u:p@h:5672/v", "KEY=   spaced   ", "KEY=\tx", "KEY=' a b '", "KEY='$HOST \\n'",
    'KEY="a\\nb\\rc\\"d\\\\e"', 'KEY="a\\\\nb"', 'KEY="', "KEY='abc\"", "KEY=value # note", 'KEY="a # b"',
    "KEY='a#b'", "KEY=a#b", "KEY=${HOST}", "KEY=$HOST:5672", 'KEY="amqp://${USER}@${HOST}"', "KEY=x${NOPE}y",
    "KEY=\\$HOST", 'KEY="\\${HOST}"', "KEY=a$-b", "KEY=$host", "KEY=$(HOST)", "KEY=$", "JUSTAWORD", "WORD # a=b",
]

DOTENV_FILES = [
    "# comment\r\n\n   \n\t# indented comment\nA=1\r\nB=2",
    "A=${B}\nB=b\nC=${B}-${A}\nB=again\nD=$B\n",
    "A=1\nJUSTAWORD\nB=2\n",
    "export TILLPOD_CORE_API_URL=http://127.0.0.1:8080/api # cloud\n",
    "TILLPOD_IDENTIFIER=dev-1\nTILLPOD_ACTIVATION_CODE=K7Q2XZ\nTILLPOD_TILLPOD_ID=57\n"
    "TILLPOD_CONNECTION_STRING='amqp://till:p$ss#1@127.0.0.1:5672/%2f'\nTILLPOD_PERIPHERALS=0fe6811e,04b8020e\n"
    "TILLPOD_TOKEN=t0k3n\n",
    "TILLPOD_IDENTIFIER=\nTILLPOD_ACTIVATION_CODE=\nTILLPOD_TILLPOD_ID=0\nTILLPOD_CONNECTION_STRING=\n"
    "TILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=\n",
    "TILLPOD_TILLPOD_ID=0x7fff_ffff\nTILLPOD_PERIPHERALS= , ,a\n",
    "TILLPOD_TILLPOD_ID=-0b1010\n", "TILLPOD_TILLPOD_ID=2147483648\n",
]


def udev_message(properties, magic=0xFEEDCAFE, offset=None, length=None, prefix=b"libudev\0"):
    block = b"".join(p.encode("latin-1") + b"\0" for p in properties)
    header = prefix[:8].ljust(8, b"\0") + struct.pack(">I", magic) + struct.pack(
        "<III", 40, 40 if offset is None else offset, len(block) if length is None else length)
    return header.ljust(40, b"\0") + block


PRINTER = ["UDEV_DATABASE_VERSION=1", "ACTION=add", "DEVPATH=/devices/virtual/mem/full", "SUBSYSTEM=mem",
           "SEQNUM=873", "DEVICETYPE=LP", "VENDORID=0fe6", "PRODUCTID=811e", "MANUFACTURER=ACME Corp",
           "PRODUCT=Receipt 80"]
DRAWER = ["ACTION=add", "DEVPATH=/devices/pci0000:00/usb1/1-1/1-1:1.0/0003:0FE6:811E.0001/hidraw/hidraw0",
          "SUBSYSTEM=hidraw", "DEVICETYPE=HID", "VENDORID=0fe6", "PRODUCTID=811e", "MANUFACTURER=ACME",
          "PRODUCT=Cash Drawer"]
PROPERTY_SETS = [PRINTER, DRAWER, ["ACTION=ADD"], ["ACTION=add", "PRODUCT="], ["ACTION=add", "A=b=c"],
                 ["ACTION=add", "A=1", "A=2"], ["", "ACTION=remove", ""], ["DEVPATH=/x", "DEVICETYPE=LP"],
                 ["ACTION="], ["ACTION=add", "BROKEN"], ["ACTION=add", "=x"], ["ACTION=add", "A\nB"],
                 ["ACTION=add", "DEVICETYPE=XHIDX"], ["ACTION=change", "DEVICETYPE=LP"]]
UEVENT_MESSAGES = [udev_message(p) for p in PROPERTY_SETS] + [
    udev_message(PRINTER, prefix=b"add@/dev"), udev_message(PRINTER, magic=0xCAFEFEED),
    udev_message(PRINTER, offset=8), udev_message(PRINTER, offset=0xFFFFFFF0, length=0x20),
    udev_message(["DEVPATH=/x", "ACTION=add"], length=11), udev_message(PRINTER)[:39],
]
UEVENT_BLOCKS = [b"".join(p.encode("latin-1") + b"\0" for p in props) for props in PROPERTY_SETS]

CLOUD_ANSWERS = [
    '{"connectionString":"amqp://h","tillpodId":42,"tillpodToken":"t"}',
    '{"tillpodToken":"t","extra":{"deep":[1,2]}}', '{"error":"authorization_pending"}',
    '{"error":"access_denied","tillpodToken":"t"}', '{"error":5}', '{"error":{"code":"access_denied"}}',
    '{"error":null}', "{}", '{"connectionString":null,"tillpodId":null,"tillpodToken":null}', "null",
    ' \r\n{"tillpodId":-7}\n', '{"tillpodId":2147483647}', '{"tillpodId":-2147483648}',
    '{"tillpodToken":"a","tillpodToken":"b"}', "", "  \n", "<html>Bad Gateway</html>",
    '{"tillpodToken":"t"} trailing', '{"tillpodToken":"t"', "[]", '"text"', "17", '{"tillpodToken":17}',
    '{"connectionString":{"url":"x"}}', '{"tillpodId":"42"}', '{"tillpodId":true}', '{"tillpodId":2147483648}',
    '{"tillpodId":18446744073709551616}', '{"tillpodId":4.5}', '{"tillpodId":1e2}',
    '{"activationCode":"K7Q2XZ","deviceIdentifier":"dev-1","tillpodId":57,"storeId":3}',
    '{"error":"PAPERJAM","tillpodPeripheralId":3,"identifier":"12-0fe6-811e","name":"P","status":"ERROR",'
    '"type":"RECEIPT_PRINTER"}',
    '{"note":"\\ud800","tillpodToken":"t"}', '{"tillpodToken":"\\uD83Dx"}', '{"tillpodToken":"\\ud83d\\ude00"}',
    '{"tillpodToken":"\\\\ud800"}',
]
CLOUD_ANSWERS_BYTES = [b'{"note":"caf\xe9 \xff","tillpodToken":"t"}', b'{"\xc3":1,"tillpodToken":"t"}',
                       b'{"tillpodToken":"\xe2\x82x"}', b'{"tillpodToken":"\xf0\x9f\x98"}',
                       b'{"tillpodToken":"\xed\xa0\x80"}']

BROKER_URIS = [
    "amqp://u:p@broker.example:5673/shop", "amqp://u:p@broker.example", "amqps://u:p@broker.example",
    "AMQPS://u:p@broker.example:443", "amqp://u:p@h/", "amqp://u:p@h/%2f", "amqp://u:p@h/%2Fshop%20one",
    "amqp://till%40pod:p%3Aa%2Fss%40@h", "amqp://user@h", "amqp://h:1", "amqp://u:p@[::1]:5680/v",
    "amqp://u:p@h/v?heartbeat=5#frag", "http://u:p@h:5672/", "amqp:/h", "h:5672", "amqp://u:p@h:/",
    "amqp://u:p@h:56x2/", "amqp://u:p@h:65536/", "amqp://u:p@h:5672 /", "amqp://u:p@:5672/", "amqp://u:p@h/%zz",
    "amqp://u:p%4@h/", "amqp://u:p@[::1:5672/",
]

COMMAND_LINES = [[], ["-v"], ["--v"], ["-v=true"], ["-v=1"], ["-v=false"], ["-v", "-v=false"], ["extra", "-v"],
                 ["--", "-v"], ["-", "-v"], ["-h"], ["-help"], ["--help"], ["-x"], ["-verbose"], ["-v=yes"],
                 ["-v="], ["---v"], ["-=v"], ["-v", "-x"]]

API_URLS = [
    "https://cloud.example/api", "https://cloud.example/api/", "https://cloud.example",
    "https://cloud.example/api?key=1", "https://cloud.example/api/#top", "http://h/api/",
    "https://u:p@h:8443/v1/api/?q=1#f", "http://h/api", "", "cloud.example/api", "http://h/a b/", "http://[::1/",
    "https://user@[::1]:8443/api", "http://127.0.0.1:8080/api", "http://u:secret@h/../x/./y",
]


def write(target, items):
    directory = os.path.join(HERE, "seeds", target)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for number, item in enumerate(items):
        with open(os.path.join(directory, "%03d" % number), "wb") as out:
            out.write(item if isinstance(item, bytes) else item.encode("utf-8"))


def main():
    write("dotenv_line", DOTENV_LINES)
    write("dotenv_file", DOTENV_FILES)
    write("uevent_message", UEVENT_MESSAGES)
    write("uevent_filter", UEVENT_BLOCKS)
    write("cloud_answer", CLOUD_ANSWERS + CLOUD_ANSWERS_BYTES)
    write("broker_uri", BROKER_URIS)
    write("command_line", ["\0".join(args) for args in COMMAND_LINES])
    write("api_url", API_URLS)


if __name__ == "__main__":
    main()
