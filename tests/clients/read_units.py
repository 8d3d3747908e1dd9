#!/usr/bin/python3
"""Reads input registers of several Modbus units with pymodbus, a client that shares no code
with kelhost's server: one line per unit and address, "unit U ADDRESS VALUE", or
"unit U ADDRESS exception CODE" for an exception answer.

    read_units.py PORT UNIT:ADDRESS...
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse


def main():
    port = int(sys.argv[1])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    if not client.connect():
        print(f"cannot connect to 127.0.0.1:{port}")
        return 1
    for pair in sys.argv[2:]:
        unit, address = (int(part) for part in pair.split(":"))
        answer = client.read_input_registers(address, 1, slave=unit)
        if isinstance(answer, ExceptionResponse):
            print(f"unit {unit} {address} exception {answer.exception_code}")
        elif answer.isError():
            print(f"unit {unit} {address} error {answer}")
        else:
            print(f"unit {unit} {address} {answer.registers[0]}")
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
