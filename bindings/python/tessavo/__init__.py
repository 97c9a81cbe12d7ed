"""Python binding of Tessavo.Communication, the Kavlo instrument's library.

    import tessavo

    with tessavo.Instrument() as kavlo:
        print(kavlo.identify())
        data = kavlo.download(progress=lambda percent: print(percent, "%"))
    database = tessavo.read_export(data)

The library is found as TESSAVO_LIBRARY names it, else by its platform name
(libTessavo.Communication.so.0, Tessavo.Communication.dll); tessavo.load(PATH)
loads it from a path of your choice. TESSAVO_DRIVER=sim selects the built-in
emulator.
"""

from ._native import load
from .export_buffer import (Check, Customer, Database, Equipment, ExportFormatError, Measurement, Place,
                            read_export)
from .instrument import (Identity, Instrument, NoDeviceError, TessavoError, TransferAborted, TransferError)

__all__ = [
    "load", "Instrument", "Identity", "TessavoError", "NoDeviceError", "TransferError", "TransferAborted",
    "read_export", "Database", "Customer", "Place", "Equipment", "Measurement", "Check", "ExportFormatError",
]
